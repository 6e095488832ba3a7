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

// How full the render's rate buffer starts for a clip of `seconds`, as a
// share of it, as the native side plans it: 0.65 up to 2 s, rising evenly to
// 0.71 at 5 s and after.
export function initialFill(seconds) {
  if (!(seconds > 2)) return 0.65;
  if (seconds >= 5) return 0.71;
  return 0.65 + ((0.71 - 0.65) * (seconds - 2)) / 3;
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
