// The output parameters of a render, which the page passes to the native
// render: output size after the resolution cap, bitrate by quality and the
// key-frame spacing. (The native side picks the H.264 level that fits them,
// and refuses a size no level holds.)

// A key frame every two seconds of output.
export const KEYFRAME_INTERVAL_SEC = 2;

export type Quality = "draft" | "standard" | "high";
export type ResolutionCap = "source" | "1080p" | "720p";

const even = (v: number) => Math.max(2, Math.round(v / 2) * 2);

export function cappedOutputSize(
  size: { width: number; height: number },
  cap: ResolutionCap,
): { width: number; height: number } {
  if (cap !== "720p") return { ...size };
  const scale = 720 / Math.min(size.width, size.height);
  return { width: even(size.width * scale), height: even(size.height * scale) };
}

const QUALITY_FACTOR: Record<Quality, number> = { draft: 0.55, standard: 1, high: 1.6 };
// Products such as 6 000 000 × 0.55 land a hair above the exact value.
const ceil1000 = (v: number) => Math.ceil(v / 1000 - 1e-9) * 1000;

export function renderBitrate(width: number, height: number, quality: Quality): number {
  const base = ceil1000(3_000_000 * ((width * height) / (1920 * 1080)) ** 0.95 * 2);
  return ceil1000(base * (QUALITY_FACTOR[quality] ?? 1));
}
