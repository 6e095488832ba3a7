// The test videos the page and program tests make with FFmpeg: a moving
// lavfi pattern, optionally with a sine tone, encoded as the tests expect.
//
//   makeTestVideo(file, { width: 1280, height: 720, rate: 30, seconds: 4 });
//   makeTestVideo(file, { ...size, audio: { frequency: 440, sampleRate: 48000 } });
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

export interface TestVideo {
  width: number;
  height: number;
  rate: number;
  seconds: number;
  // testsrc2 (moving shapes, the default) or testsrc (a counter and a sweep).
  pattern?: "testsrc2" | "testsrc";
  // A key frame every `keyframeSeconds` (one second unless told).
  keyframeSeconds?: number;
  // H.264 (libx264 ultrafast, the default) or VP8 (libvpx realtime at 800 kb/s).
  codec?: "h264" | "vp8";
  // A sine tone as AAC; `beepFactor` adds the beeps that make it warble.
  audio?: { frequency: number; sampleRate: number; beepFactor?: number; bitrate?: string };
}

// The FFmpeg arguments that make `video` into `file`.
export function testVideoArgs(file: string, video: TestVideo): string[] {
  const { width, height, rate, seconds, pattern = "testsrc2", keyframeSeconds = 1, codec = "h264", audio } = video;
  const inputs = ["-f", "lavfi", "-i", `${pattern}=size=${width}x${height}:rate=${rate}:duration=${seconds}`];
  if (audio) {
    const beeps = audio.beepFactor === undefined ? "" : `:beep_factor=${audio.beepFactor}`;
    inputs.push(
      "-f",
      "lavfi",
      "-i",
      `sine=frequency=${audio.frequency}${beeps}:duration=${seconds}:sample_rate=${audio.sampleRate}`,
    );
  }
  const picture =
    codec === "vp8"
      ? ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-threads", "2", "-b:v", "800k"]
      : ["-c:v", "libx264", "-preset", "ultrafast", "-g", String(Math.round(rate * keyframeSeconds))];
  const sound = audio ? ["-c:a", "aac", ...(audio.bitrate ? ["-b:a", audio.bitrate] : []), "-shortest"] : [];
  return ["-v", "error", ...inputs, ...picture, "-pix_fmt", "yuv420p", ...sound, "-y", file];
}

export function makeTestVideo(file: string, video: TestVideo): void {
  execFileSync("ffmpeg", testVideoArgs(file, video));
}

// The RGB pixels of a PNG, decoded by FFmpeg.
export function decodePng(png: Buffer): { width: number; height: number; rgb: Buffer } {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const rgb = execFileSync("ffmpeg", ["-v", "error", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], {
    input: png,
    maxBuffer: 64 << 20,
  });
  return { width, height, rgb };
}

// The settings x264 wrote into a stream ("options: k=v k=v ..." in its
// first frame), by name.
export function x264Options(file: string): Map<string, string> {
  const bytes = readFileSync(file);
  const at = bytes.indexOf("options: ");
  if (at < 0) throw new Error(`${file} holds no x264 settings`);
  const end = bytes.indexOf(0, at);
  return new Map(
    bytes
      .subarray(at + 9, end)
      .toString("latin1")
      .trim()
      .split(" ")
      .map((kv) => kv.split("=") as [string, string]),
  );
}
