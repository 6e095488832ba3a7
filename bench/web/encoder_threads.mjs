import { readFileSync } from "node:fs";

// The render's encoder threads, as the native side plans them, for the
// FFmpeg anchors of the render benches: frame threads bounded by the frame
// rate, the clip's length and the picture's rows, slice threads (one a core,
// at most 16) where fewer than two frame threads fit.
export function encoderThreads(cores, seconds, rate, height) {
  cores = Math.max(cores, 1);
  const frames = Math.min(
    cores,
    Math.floor(rate / 6),
    Math.floor((seconds * rate) / 40),
    Math.max(1, Math.floor((Math.max(height, 16) + 15) / 16 / 8)),
  );
  if (frames >= 2 || cores === 1) return { count: Math.max(1, frames), sliced: false };
  return { count: Math.min(cores, 16), sliced: true };
}

// The render's rate buffer for a clip of `seconds` at `rate` frames a second,
// as the native side plans it: its length in seconds of the bitrate (half a
// second up to 5 s, rising to one second at 10 s, never under five pictures)
// and how full it starts (0.65 up to 2 s, full at 5 s, 0.71 from 10 s).
export function rateBuffer(seconds, rate) {
  const between = (x, x0, x1, y0, y1) => (!(x > x0) ? y0 : x >= x1 ? y1 : y0 + ((y1 - y0) * (x - x0)) / (x1 - x0));
  let length = between(seconds, 5, 10, 0.5, 1);
  if (rate > 0) length = Math.max(length, Math.min(1, 5 / rate));
  const fill = seconds <= 5 ? between(seconds, 2, 5, 0.65, 1) : between(seconds, 5, 10, 1, 0.71);
  return { length, fill };
}

// FFmpeg's buffer arguments for the render's rate buffer at `bitrate`.
export function bufferArgs(bitrate, seconds, rate) {
  const plan = rateBuffer(seconds, rate);
  const bits = Math.round(bitrate * plan.length);
  return ["-bufsize", String(bits), "-rc_init_occupancy", String(Math.round(bits * plan.fill))];
}

// FFmpeg's arguments for a plan.
export const threadArgs = (plan) => ["-thread_type", plan.sliced ? "slice" : "frame", "-threads", String(plan.count)];

// The cores this process may run on (its CPU set).
export function allowedCpus() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync("/proc/self/status", "utf8"))[1];
  return list.split(",").flatMap((part) => {
    const [a, b = a] = part.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}
