// Mapping between a clip's own time (its segments played back to back) and
// the time of the trimmed range.

export interface Segment {
  readonly startSec: number;
  readonly endSec: number;
}

const lengthOf = (s: Segment) => Math.max(0, s.endSec - s.startSec);

export function clipLength(segments: readonly Segment[]): number {
  return segments.reduce((sum, s) => sum + lengthOf(s), 0);
}

export function clipTimeToSource(segments: readonly Segment[], t: number): number {
  if (segments.length === 0) return 0;
  let rest = t;
  for (let i = 0; i < segments.length; i++) {
    const s = segments[i];
    const len = lengthOf(s);
    if (rest <= len || i === segments.length - 1) {
      if (rest < 0) return segments[0].startSec;
      return s.startSec + (i === segments.length - 1 ? Math.min(rest, len) : rest);
    }
    rest -= len;
  }
  return segments[0].startSec;
}

export function sourceTimeToClip(segments: readonly Segment[], t: number): number {
  if (segments.length === 0) return 0;
  let before = 0;
  for (const s of segments) {
    const len = lengthOf(s);
    if (s.endSec > t) return before + Math.min(len, Math.max(0, t - s.startSec));
    before += len;
  }
  return before;
}

export function nextSegmentStartAtGap(segments: readonly Segment[], t: number, tolerance = 0.05): number | undefined {
  for (let i = 0; i + 1 < segments.length; i++) {
    const s = segments[i];
    const next = segments[i + 1];
    if (t >= s.endSec - tolerance && t < next.startSec) return next.startSec;
  }
  return undefined;
}
