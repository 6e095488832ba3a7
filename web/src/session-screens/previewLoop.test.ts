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

describe("preview drawing", () => {
  test("requests merge into one frame; secondaries at most every 100 ms and only while visible", () => {
    const f = fakeFrames();
    const draws: string[][] = [];
    const s = new PreviewDrawScheduler(f.frames, (sec) => (draws.push([...sec]), true));
    s.active = true;
    s.request();
    s.request();
    expect(f.pending).toBe(1);
    f.tick(16);
    expect(draws).toEqual([[]]);
    s.setSecondaryVisible("youtube", true);
    f.tick(16);
    expect(draws[1]).toEqual(["youtube"]);
    for (let i = 0; i < 12; i++) {
      s.request();
      f.tick(20);
    }
    expect(s.counts.primary).toBe(14);
    // 240 ms of frames after the forced one: two more secondary draws.
    expect(s.counts.secondary).toBe(3);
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
