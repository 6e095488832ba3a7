// Audio of a clip window: decoded audio cut to whole sample frames inside
// each segment, interleaved 32-bit float, with a short linear fade at both
// ends of every segment so that joins do not click.

export const SEGMENT_FADE_SEC = 0.006;

// Frames [first, last) of a decoded block starting `offset` seconds into
// the segment window (negative when it starts before it) that fall inside a
// window `length` seconds long.
export function framesInside(
  blockStart: number,
  blockFrames: number,
  rate: number,
  windowStart: number,
  windowEnd: number,
): { first: number; last: number } {
  const first = Math.max(0, Math.ceil((windowStart - blockStart) * rate - 1e-9));
  const last = Math.min(blockFrames, Math.floor((windowEnd - blockStart) * rate + 1e-9));
  return { first, last: Math.max(first, last) };
}

// Applies a fade-in over the first `fadeFrames` frames of the segment and a
// fade-out over its last ones to interleaved samples. `segmentFrame` is the
// index of the block's first frame within the segment and `segmentFrames`
// the segment's length in frames. A fade is never longer than the segment,
// and one of a single frame is no fade (its gain k/(n-1) would be 0/0).
export function applySegmentFades(
  data: Float32Array,
  channels: number,
  segmentFrame: number,
  segmentFrames: number,
  fadeFrames: number,
): void {
  const n = Math.min(fadeFrames, segmentFrames);
  if (n <= 1) return;
  const frames = data.length / channels;
  for (let i = 0; i < frames; i++) {
    const k = segmentFrame + i;
    let gain = 1;
    if (k < n) gain = k / (n - 1);
    const fromEnd = segmentFrames - 1 - k;
    if (fromEnd < n) gain = Math.min(gain, fromEnd / (n - 1));
    if (gain >= 1) continue;
    if (gain < 0) gain = 0;
    for (let c = 0; c < channels; c++) data[i * channels + c] *= gain;
  }
}
