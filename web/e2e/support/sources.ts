// The sources users bring, made with FFmpeg for the render tests and the
// render benchmark: footage with grain and motion and a hard cut (two
// different moving scenes, each with its own film grain), stored with odd
// pixel shapes, rotation metadata, odd sizes, 50 frames a second, a
// variable frame rate or 10-bit samples. And what a render of one must show:
// the frame times it takes, and the FFmpeg filter that crops and scales the
// same source frames as the layout asks (in display pixels, after the
// sample aspect and the rotation).
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";

export interface SourceKind {
  name: string;
  // Coded size and rate of the stored stream.
  width: number;
  height: number;
  rate: number;
  seconds: number;
  // Where the hard cut falls.
  cutSec: number;
  sar?: [number, number];
  rotation?: 90 | 180 | 270;
  tenBit?: boolean;
  // Frames dropped at irregular places, their times kept: a variable rate.
  vfr?: boolean;
  audio?: boolean;
}

// Two scenes with grain: moving shapes, then the same shapes mirrored in
// other colours over another pattern, so that every pixel changes at the cut.
function scenes(k: SourceKind): string {
  const { width: w, height: h, rate: r, seconds, cutSec } = k;
  const b = seconds - cutSec;
  return (
    `testsrc2=size=${w}x${h}:rate=${r}:duration=${cutSec},noise=alls=10:allf=t+u[a];` +
    `testsrc2=size=${w}x${h}:rate=${r}:duration=${b},hflip,vflip,hue=h=150:s=1.4,` +
    `drawgrid=width=${Math.round(w / 7)}:height=${Math.round(h / 5)}:thickness=6:color=white@0.6,noise=alls=14:allf=t+u[b];` +
    `[a][b]concat=n=2:v=1:a=0`
  );
}

export function makeSource(file: string, k: SourceKind): void {
  let graph = scenes(k);
  if (k.vfr) graph += ",select='not(eq(mod(n\\,7)\\,3))*not(eq(mod(n\\,11)\\,5))'";
  if (k.sar) graph += `,setsar=${k.sar[0]}/${k.sar[1]}`;
  graph += `,format=${k.tenBit ? "yuv420p10le" : "yuv420p"}[v]`;
  const args = ["-v", "error", "-f", "lavfi", "-i", `nullsrc=size=16x16:duration=${k.seconds}`];
  if (k.audio) args.push("-f", "lavfi", "-i", `sine=frequency=330:duration=${k.seconds}:sample_rate=48000`);
  args.push("-filter_complex", graph, "-map", "[v]");
  if (k.audio) args.push("-map", "1:a", "-c:a", "aac");
  args.push(
    "-c:v",
    "libx264",
    "-preset",
    "ultrafast",
    "-crf",
    "16",
    "-g",
    String(k.rate),
    ...(k.tenBit ? ["-profile:v", "high10"] : []),
    ...(k.vfr ? ["-fps_mode", "vfr"] : []),
    "-y",
    k.rotation !== undefined ? `${file}.upright.mp4` : file,
  );
  execFileSync("ffmpeg", args);
  // The rotation goes into the stream's display matrix when the stream is
  // copied (an encode leaves the tag out).
  if (k.rotation !== undefined) {
    execFileSync("ffmpeg", [
      "-v",
      "error",
      "-i",
      `${file}.upright.mp4`,
      "-c",
      "copy",
      "-metadata:s:v:0",
      `rotate=${k.rotation}`,
      "-y",
      file,
    ]);
    rmSync(`${file}.upright.mp4`);
  }
}

// The sources of the render tests: 3 s each, a cut at 1.5 s.
export const SOURCE_KINDS: SourceKind[] = [
  {
    name: "anamorphic 1920x1080 at 135:176",
    width: 1920,
    height: 1080,
    rate: 25,
    seconds: 3,
    cutSec: 1.5,
    sar: [135, 176],
    audio: true,
  },
  { name: "HDV 1440x1080 at 4:3", width: 1440, height: 1080, rate: 25, seconds: 3, cutSec: 1.5, sar: [4, 3] },
  { name: "rotated 90", width: 1280, height: 720, rate: 30, seconds: 3, cutSec: 1.5, rotation: 90 },
  { name: "rotated 270", width: 1280, height: 720, rate: 30, seconds: 3, cutSec: 1.5, rotation: 270 },
  { name: "odd size 1918x1078", width: 1918, height: 1078, rate: 30, seconds: 3, cutSec: 1.5 },
  { name: "50 frames a second", width: 1280, height: 720, rate: 50, seconds: 3, cutSec: 1.5, audio: true },
  { name: "variable frame rate", width: 1920, height: 1080, rate: 30, seconds: 3, cutSec: 1.5, vfr: true },
  { name: "10-bit", width: 1920, height: 1080, rate: 30, seconds: 3, cutSec: 1.5, tenBit: true },
];

// What ffprobe says of a file's first video stream: the entries asked for, as JSON.
export function probeVideo<T>(file: string, entries: string): T {
  return JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", entries, file], {
      encoding: "utf8",
      maxBuffer: 1 << 26,
    }),
  ) as T;
}

// A file's video frames, sorted by time: each one's presentation time and
// length (s).
export function probeFrames(file: string): { t: number; d: number }[] {
  const out = probeVideo<{ frames: Record<string, string>[] }>(
    file,
    "frame=best_effort_timestamp_time,duration_time,pkt_duration_time",
  );
  return out.frames
    .map((f) => ({ t: Number(f.best_effort_timestamp_time), d: Number(f.duration_time ?? f.pkt_duration_time) }))
    .sort((a, b) => a.t - b.t);
}

// Presentation times of a file's video frames, sorted.
export const frameTimes = (file: string): number[] => probeFrames(file).map((f) => f.t);

// The picture as shown: after the sample aspect and the rotation.
export function displaySize(k: SourceKind): { width: number; height: number } {
  const w = k.sar ? (k.width * k.sar[0]) / k.sar[1] : k.width;
  const turned = k.rotation === 90 || k.rotation === 270;
  return turned ? { width: k.height, height: w } : { width: w, height: k.height };
}

export interface Window {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
}

// A window of the output's aspect centred on the display frame.
export function centredWindow(
  display: { width: number; height: number },
  out: { width: number; height: number },
): Window {
  const aspect = out.width / out.height;
  let sw = display.width;
  let sh = sw / aspect;
  if (sh > display.height) {
    sh = display.height;
    sw = sh * aspect;
  }
  return { sx: (display.width - sw) / 2, sy: (display.height - sh) / 2, sw, sh };
}

// [start, length) of a side of `size` stored pixels that a window of
// [from, from + length) display fractions covers when cut at whole pixels
// with even ends (4:2:0 chroma is shared by pixel pairs): the start floored
// to even, the end rounded, the length made even, at least 2.
function evenSpan(from: number, length: number, size: number): [number, number] {
  let a = Math.floor(from * size + 1e-6) & ~1;
  let b = Math.min(size, Math.round((from + length) * size));
  if (b - a < 2) b = Math.min(size, a + 2);
  if (b - a < 2) a = Math.max(0, b - 2);
  return [a, Math.max(2, (b - a) & ~1)];
}

// FFmpeg's filter for the reference of source frames [first, first + count)
// of a stream of `stored` size (after the rotation, which FFmpeg applies
// itself, before the sample aspect): the window (in display pixels) cut out
// at whole even stored pixels and scaled to the output size in one pass.
export function referenceFilter(
  stored: { width: number; height: number },
  display: { width: number; height: number },
  window: Window,
  out: { width: number; height: number },
  first: number,
  count: number,
): string {
  const [x, w] = evenSpan(window.sx / display.width, window.sw / display.width, stored.width);
  const [y, h] = evenSpan(window.sy / display.height, window.sh / display.height, stored.height);
  return [
    `trim=start_frame=${first}:end_frame=${first + count}`,
    "setpts=PTS-STARTPTS",
    `crop=${w}:${h}:${x}:${y}`,
    `scale=${out.width}:${out.height}:flags=bicubic`,
    "setsar=1",
  ].join(",");
}
