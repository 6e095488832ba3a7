import { describe, expect, test } from "vitest";
import { initialClipTime, playbackAction, PreviewDrawScheduler } from "./previewLoop";

function fakeFrames() {
  let now = 0;
  let queue: (() => void)[] = [];
  return {
    frames: {
      requestAnimationFrame: (cb: () => void) => queue.push(cb),
      cancelAnimationFrame: (id: number) => (queue[id - 1] = () => {}),
      now: () => now,
    },
    // One animation frame `ms` after the last.
    tick(ms: number) {
      now += ms;
      const due = queue;
      queue = [];
      due.forEach((cb) => cb());
    },
    get pending() {
      return queue.length;
    },
  };
}

// A scheduler over a fake clock whose video shows frame `video.frame`.
function scheduler(visible: string[] = []) {
  const f = fakeFrames();
  const video = { frame: 0 };
  const draws: string[][] = [];
  const s = new PreviewDrawScheduler(
    f.frames,
    (sec) => (draws.push([...sec]), true),
    () => video.frame,
  );
  s.active = true;
  for (const id of visible) s.setSecondaryVisible(id, true);
  f.tick(16);
  draws.length = 0;
  return { f, s, video, draws };
}

describe("preview drawing", () => {
  // Each step is one animation frame 16 ms after the last, in which the
  // video may move to a new frame and the web view may call back for it.
  type Step = { frame: number; callback?: boolean };
  const frames30 = (callbacks: (i: number) => boolean): Step[] =>
    Array.from({ length: 60 }, (_, i) => ({ frame: Math.floor(i / 2) + 1, callback: i % 2 === 0 && callbacks(i / 2) }));
  test.each<[string, { playing: boolean; onScreen?: boolean; steps: Step[]; draws: number }]>([
    ["frame callbacks only: one draw per callback", { playing: true, steps: frames30(() => true), draws: 30 }],
    [
      "no frame callbacks: watching draws each new frame once",
      { playing: true, steps: frames30(() => false), draws: 30 },
    ],
    [
      "callbacks for every other frame: one draw per callback",
      { playing: true, steps: frames30((n) => n % 2 === 0), draws: 15 },
    ],
    // Frames 11 and 12 come within the 100 ms after the last callback.
    [
      "callbacks that stop: watching takes over 100 ms later",
      { playing: true, steps: frames30((n) => n < 10), draws: 28 },
    ],
    [
      "paused: a moved frame without a request is not drawn",
      { playing: false, steps: [{ frame: 1 }, { frame: 2 }], draws: 0 },
    ],
    ["off screen: nothing is drawn", { playing: true, onScreen: false, steps: frames30(() => true), draws: 0 }],
  ])("%s", (_name, c) => {
    const { f, s, video, draws } = scheduler();
    if (c.onScreen === false) s.setOnScreen(false);
    s.setPlaying(c.playing);
    f.tick(16);
    draws.length = 0;
    for (const step of c.steps) {
      video.frame = step.frame;
      if (step.callback) s.presented();
      f.tick(16);
    }
    expect(draws.length).toBe(c.draws);
  });

  test("a frame callback and watching for the same frame draw it once", () => {
    const { f, s, video, draws } = scheduler();
    s.setPlaying(true);
    // Callbacks stopped long enough that the video is watched.
    f.tick(16);
    f.tick(200);
    draws.length = 0;
    video.frame = 1;
    f.tick(16);
    expect(draws).toHaveLength(1);
    // The web view calls back late for the frame watching drew.
    s.presented();
    f.tick(16);
    expect(draws).toHaveLength(1);
    // Its next callback, for a new frame, draws.
    video.frame = 2;
    s.presented();
    f.tick(16);
    expect(draws).toHaveLength(2);
    // Forced requests draw the same frame again (a seek, new settings).
    s.request(true);
    f.tick(16);
    expect(draws).toHaveLength(3);
  });

  test("strip canvases: each at most every 100 ms, spread over the frames; forced draws take all", () => {
    const ids = ["youtube", "instagram", "twitter", "vertical-reels", "instagram-portrait"];
    const { f, s, video, draws } = scheduler(ids);
    s.setPlaying(true);
    for (let i = 1; i <= 60; i++) {
      video.frame = i;
      s.presented();
      f.tick(33);
    }
    const at = new Map<string, number[]>();
    draws.forEach((sec, i) => sec.forEach((id) => at.set(id, [...(at.get(id) ?? []), i * 33])));
    for (const id of ids) {
      const times = at.get(id)!;
      expect(times.length).toBeGreaterThan(12);
      for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(99);
    }
    expect(Math.max(...draws.map((d) => d.length))).toBeLessThanOrEqual(2);
    s.request(true);
    f.tick(16);
    expect(draws[draws.length - 1]).toEqual(ids);
    // Hidden canvases are left out.
    s.setSecondaryVisible("twitter", false);
    s.request(true);
    f.tick(16);
    expect(draws[draws.length - 1]).not.toContain("twitter");
  });

  test("requests merge into one animation frame", () => {
    const { f, s, draws } = scheduler();
    s.request(true);
    s.request(true);
    s.presented();
    expect(f.pending).toBe(1);
    f.tick(16);
    expect(draws).toHaveLength(1);
  });

  test.each([
    ["inactive", { active: false, onScreen: true }],
    ["off screen", { active: true, onScreen: false }],
  ])("nothing is drawn while %s", (_n, state) => {
    const f = fakeFrames();
    let draws = 0;
    const s = new PreviewDrawScheduler(f.frames, () => (draws++, true));
    s.active = state.active;
    s.setOnScreen(state.onScreen);
    s.request(true);
    f.tick(16);
    expect(draws).toBe(0);
  });

  test("leaving the screen cancels a pending frame; coming back forces one", () => {
    const f = fakeFrames();
    const draws: string[][] = [];
    const s = new PreviewDrawScheduler(f.frames, (sec) => (draws.push([...sec]), true));
    s.active = true;
    s.setSecondaryVisible("instagram", true);
    s.setOnScreen(false);
    f.tick(16);
    expect(draws).toEqual([]);
    s.setOnScreen(true);
    f.tick(16);
    expect(draws).toEqual([["instagram"]]);
  });
});

describe("playback", () => {
  const segments = [
    { startSec: 10, endSec: 20 },
    { startSec: 30, endSec: 40 },
  ];
  test.each<[number, ReturnType<typeof playbackAction>]>([
    [15, null],
    [19.96, { kind: "jump", to: 30 }],
    [35, null],
    [39.95, { kind: "end" }],
  ])("at %s", (t, action) => {
    expect(playbackAction(segments, t, 40)).toEqual(action);
  });

  test.each([
    [4, 0.6],
    [60, 3],
  ])("a %s s clip starts at %s s", (len, start) => {
    expect(initialClipTime(len)).toBeCloseTo(start, 9);
  });
});
