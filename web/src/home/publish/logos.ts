// Platform logo images for the map, loaded once per page. A key without an
// asset, or whose image fails or has no size, stays failed for good.
import { PLATFORM_LOGOS } from "../../widgets/platforms";

const images = new Map<string, HTMLImageElement>();
const failed = new Set<string>();
const waiting = new Set<() => void>();

export function onLogoLoaded(callback: () => void): () => void {
  waiting.add(callback);
  return () => waiting.delete(callback);
}

// The image when it is ready to draw, else null (and a load is under way).
export function logoImage(key: string): HTMLImageElement | null {
  if (failed.has(key)) return null;
  const existing = images.get(key);
  if (existing) return existing.complete && existing.naturalWidth > 0 ? existing : null;
  const src = PLATFORM_LOGOS[key]?.src;
  if (!src) {
    failed.add(key);
    return null;
  }
  const img = new Image();
  images.set(key, img);
  img.onload = () => {
    if (!img.naturalWidth || !img.naturalHeight) failed.add(key);
    for (const cb of [...waiting]) cb();
  };
  img.onerror = () => {
    failed.add(key);
  };
  img.src = src;
  return null;
}
