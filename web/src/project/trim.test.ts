import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { AnalysisBenchmark } from "./analysisBenchmark";
import {
  losslessTrim,
  snapToKeyframe,
  throttleProgress,
  trimInPage,
  trimRecordMatches,
  type TrimProgress,
} from "./trim";

let dir: string;
let video: File;
let audioOnly: File;

beforeAll(() => {
  dir = mkdtempSync(path.join(tmpdir(), "hx-trim-"));
  const make = (name: string, args: string[]) => {
    const file = path.join(dir, name);
    execFileSync("ffmpeg", ["-v", "error", ...args, file]);
    return new File([readFileSync(file)], name, { type: name.endsWith(".m4a") ? "audio/mp4" : "video/mp4" });
  };
  // Key frames every second (30 frames), no B-frames, AAC audio alongside.
  video = make("av.mp4", [
    "-f",
    "lavfi",
    "-i",
    "testsrc2=size=320x240:rate=30:duration=6",
    "-f",
    "lavfi",
    "-i",
    "sine=frequency=440:duration=6",
    "-c:v",
    "libx264",
    "-g",
    "30",
    "-bf",
    "0",
    "-keyint_min",
    "30",
    "-sc_threshold",
    "0",
    "-pix_fmt",
    "yuv420p",
    "-c:a",
    "aac",
    "-shortest",
  ]);
  audioOnly = make("a.m4a", ["-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac"]);
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function probe(blob: Blob, name: string) {
  const file = path.join(dir, name);
  return blob.arrayBuffer().then((b) => {
    writeFileSync(file, Buffer.from(b));
    const run = (args: string[]) =>
      JSON.parse(execFileSync("ffprobe", ["-v", "error", "-of", "json", ...args, file], { encoding: "utf8" }));
    const streams = run(["-show_streams"]).streams as { codec_type: string; start_time: string; duration: string }[];
    const frames = run(["-select_streams", "v:0", "-show_entries", "frame=pts_time,key_frame"]).frames as
      { pts_time: string; key_frame: number }[] | undefined;
    return { streams, frames: frames ?? [] };
  });
}

describe("lossless trim", () => {
  test.each([
    { name: "a start inside a group begins at the previous key frame", start: 2.5, end: 4, firstKept: 2, frames: 61 },
    { name: "a start of 0 copies from the first packet", start: 0, end: 1.5, firstKept: 0, frames: 46 },
  ])("$name, with timestamps from 0", async ({ start, end, frames }) => {
    const progress: TrimProgress[] = [];
    const result = await losslessTrim(video, start, end, { onProgress: (p) => progress.push(p) });
    expect(result.kind).toBe("memory");
    const { streams, frames: got } = await probe((result as { blob: Blob }).blob, `cut-${start}.mp4`);
    expect(streams.map((s) => s.codec_type).sort()).toEqual(["audio", "video"]);
    expect(got[0].key_frame).toBe(1);
    expect(Number(got[0].pts_time)).toBeCloseTo(0, 3);
    expect(got.length).toBe(frames);
    expect(progress.map((p) => p.stage)).toEqual([
      "analyzing keyframes",
      "copying video packets",
      "copying audio packets",
      "finalizing",
    ]);
  });

  test("an audio-only file trims without a key frame search", async () => {
    const result = await losslessTrim(audioOnly, 1, 2);
    const { streams } = await probe((result as { blob: Blob }).blob, "audio.mp4");
    expect(streams).toHaveLength(1);
    expect(streams[0].codec_type).toBe("audio");
    expect(Number(streams[0].duration)).toBeGreaterThan(0.9);
    expect(Number(streams[0].duration)).toBeLessThan(1.2);
  });

  test("key frame snapping in the page", async () => {
    expect(await snapToKeyframe(video, 2.5)).toBeCloseTo(2, 6);
    expect(await snapToKeyframe(video, 3)).toBeCloseTo(3, 6);
    // No file is opened for a start at or below 0.
    const unreadable = new File([], "broken.mp4");
    expect(await snapToKeyframe(unreadable, 0)).toBe(0);
    expect(await snapToKeyframe(unreadable, -3)).toBe(0);
  });

  test("a failing lossless trim falls back to the transcode trim and says so", async () => {
    const broken = new File([new Uint8Array(64)], "broken.mp4", { type: "video/mp4" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(trimInPage(broken, 1, 2)).rejects.toThrow();
    expect(warn.mock.calls[0][0]).toContain("[LosslessTrim] Failed, falling back to transcode trim:");
    warn.mockRestore();
  });
});

test.each([
  { start: 10.04, end: 39.97, match: true },
  { start: 10.05, end: 40, match: false },
  { start: 10, end: 40.06, match: false },
])("a trim record of 10-40 s against $start-$end", ({ start, end, match }) => {
  expect(trimRecordMatches({ clipStart: 10, clipEnd: 40, extra: 1 }, start, end)).toBe(match);
  expect(trimRecordMatches({ clipStart: "10", clipEnd: 40 }, start, end)).toBe(false);
});

test("progress throttle passes stage changes and 1 at once, holds the rest", () => {
  vi.useFakeTimers();
  try {
    const seen: (number | null)[] = [];
    const t = throttleProgress((p) => seen.push(p.ratio), 200);
    t.report({ ratio: 0.1, stage: "a" });
    t.report({ ratio: 0.2, stage: "a" });
    t.report({ ratio: 0.3, stage: "a" });
    expect(seen).toEqual([0.1]);
    vi.advanceTimersByTime(200);
    expect(seen).toEqual([0.1, 0.3]);
    t.report({ ratio: 0.4, stage: "b" });
    t.report({ ratio: 1, stage: "b" });
    t.report({ ratio: 0.5, stage: "b" });
    t.dispose();
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([0.1, 0.3, 0.4, 1]);
  } finally {
    vi.useRealTimers();
  }
});

test("timing report: phases by name, one clock per phase, no native section without metrics", () => {
  let now = 0;
  const b = new AnalysisBenchmark(
    () => now,
    () => new Date("2026-01-02T03:04:05.000Z"),
  );
  b.setMeta("frames", 90);
  b.enterPhase("zeta");
  now = 10;
  b.enterPhase("zeta");
  now = 30;
  b.enterPhase("alpha");
  now = 35;
  expect(b.toTxt()).toBe(
    "Face & Action Benchmark\ngeneratedAt: 2026-01-02T03:04:05.000Z\ntotalMs: 35\nframes: 90\n\nphasesMs:\n  alpha: 5\n  zeta: 30\n",
  );
  b.setNativeMetrics({ b: 2, a: 1 });
  expect(b.toTxt().endsWith("\nnativeMetrics:\n  a: 1\n  b: 2\n")).toBe(true);
});
