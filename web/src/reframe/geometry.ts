// Normalised frame rectangles (fractions of the frame, origin top left) and
// the small measures every reframing step shares.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const EPS = 1e-9;

export const clamp = (v: number, lo: number, hi: number): number => (v < lo ? lo : v > hi ? hi : v);
export const clamp01 = (v: number): number => clamp(v, 0, 1);

export function area(b: Box): number {
  return Math.max(0, b.width) * Math.max(0, b.height);
}

export function intersectionArea(a: Box, b: Box): number {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

export function overlapFractionOfSmaller(a: Box, b: Box): number {
  const smaller = Math.min(area(a), area(b));
  return smaller > 0 ? intersectionArea(a, b) / smaller : 0;
}

export function iou(a: Box, b: Box): number {
  const i = intersectionArea(a, b);
  const u = area(a) + area(b) - i;
  return u > 0 ? i / u : 0;
}

export function unionBoxes(a: Box, b: Box): Box {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return {
    x,
    y,
    width: Math.max(a.x + a.width, b.x + b.width) - x,
    height: Math.max(a.y + a.height, b.y + b.height) - y,
  };
}

export function unionAll(boxes: readonly Box[]): Box | null {
  let out: Box | null = null;
  for (const b of boxes) out = out ? unionBoxes(out, b) : { ...b };
  return out;
}

export const centerX = (b: Box): number => b.x + b.width / 2;
export const centerY = (b: Box): number => b.y + b.height / 2;

export function copyBox(b: Box): Box {
  return { x: b.x, y: b.y, width: b.width, height: b.height };
}

// Keeps a window of its own size inside the frame.
export function clampIntoFrame(b: Box): Box {
  const width = clamp(b.width, 0, 1);
  const height = clamp(b.height, 0, 1);
  return { x: clamp(b.x, 0, 1 - width), y: clamp(b.y, 0, 1 - height), width, height };
}

export function centredWindow(cx: number, cy: number, width: number, height: number): Box {
  return clampIntoFrame({ x: cx - width / 2, y: cy - height / 2, width, height });
}

export function lerp(a: number, b: number, f: number): number {
  return a + (b - a) * f;
}

export function lerpBox(a: Box, b: Box, f: number): Box {
  return {
    x: lerp(a.x, b.x, f),
    y: lerp(a.y, b.y, f),
    width: lerp(a.width, b.width, f),
    height: lerp(a.height, b.height, f),
  };
}

// Fraction of the content box that the viewport shows.
export function coverage(viewport: Box, content: Box): number {
  return clamp01(intersectionArea(viewport, content) / Math.max(EPS, area(content)));
}

export function median(values: readonly number[]): number {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// A sample farther than `limit` from both neighbours, whose neighbours lie
// closer to each other than half the smaller of those distances.
export function isSpike(toPrevious: number, toNext: number, between: number, limit = 0.04): boolean {
  return toPrevious > limit && toNext > limit && between < Math.min(toPrevious, toNext) / 2;
}
