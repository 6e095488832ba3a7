// Clip building: automatic parts cut on keyframes, clips from word ranges
// with quiet-point padding, and clip records with their words and captions.
import { type CaptionGroup, type TimedWord, groupCaptionWords } from "../captions/words";
import { keyPacketTimes } from "../media/keyPackets";
import { type Segment, clipLength } from "../timeline/clipTime";
import { maxPartLength } from "./record";

export { clipLength, clipTimeToSource, nextSegmentStartAtGap, sourceTimeToClip } from "../timeline/clipTime";
export type { Segment } from "../timeline/clipTime";

export interface Clip {
  readonly index: number;
  readonly startSec: number;
  readonly endSec: number;
  readonly durationSec: number;
  readonly words: readonly TimedWord[];
  readonly captionGroups: readonly CaptionGroup[];
  readonly segments: readonly Segment[];
  readonly segmentTranscripts: readonly { readonly startSec: number; readonly endSec: number; readonly text: string }[];
}

export interface WordRange {
  wordStartIdx: number;
  wordEndIdx: number;
}

export interface WordRangeClip {
  index: number;
  startSec: number;
  endSec: number;
  label: string;
  segments: { orderIndex: number; startSec: number; endSec: number; wordStartIdx: number; wordEndIdx: number }[];
}

export interface PaddingOptions {
  preRollSec: number;
  postRollSec: number;
  minGapSec: number;
}

export const DEFAULT_PADDING: Readonly<PaddingOptions> = Object.freeze({
  preRollSec: 0.12,
  postRollSec: 0.18,
  minGapSec: 0.06,
});

export interface LoudnessEnvelope {
  hopSec: number;
  startSec: 0;
  values: Float32Array;
}

// ---- Part lengths and boundaries ----

export function partLimits(target: number): { min: number; max: number } {
  const min = Math.min(45, 0.75 * target);
  return { min, max: Math.max(maxPartLength(target), min) };
}

export function mergeShortTail(boundaries: number[], min: number): number[] {
  const b = [...boundaries];
  while (b.length >= 3 && b[b.length - 1] - b[b.length - 2] < min) b.splice(b.length - 2, 1);
  return b;
}

export function evenPartBoundaries(duration: number, target: number): number[] {
  const b: number[] = [];
  for (let t = 0; t < duration - 1e-9; t += target) b.push(t);
  b.push(duration);
  return mergeShortTail(b, partLimits(target).min);
}

export function keyframePartBoundaries(keyframes: readonly number[], duration: number, target: number): number[] {
  const { min, max } = partLimits(target);
  let keys = [...new Set(keyframes.filter((k) => k <= duration))].sort((a, b) => a - b);
  if (keys.length === 0 || keys[0] > 0) keys = [0, ...keys];
  const b = [0];
  let a = 0;
  while (duration - a > max + 1e-9) {
    let best: number | null = null;
    for (const p of keys) {
      if (p <= a + 0.001) continue;
      const len = p - a;
      if (len < min - 1e-9 || len > max + 1e-9) continue;
      if (best === null || Math.abs(p - (a + target)) < Math.abs(best - (a + target))) best = p;
    }
    const next = best ?? Math.min(a + target, duration);
    b.push(next);
    a = next;
  }
  if (b[b.length - 1] !== duration) b.push(duration);
  return mergeShortTail(b, min);
}

function overlappingWords(words: readonly TimedWord[], a: number, b: number): TimedWord[] {
  return words
    .filter((w) => w.end > a && w.start < b)
    .map((w) => ({ ...w, start: Math.max(0, w.start - a), end: Math.min(b - a, w.end - a) }));
}

const transcriptOf = (words: readonly TimedWord[]) =>
  words
    .filter((w) => !w.deleted)
    .map((w) => w.text)
    .join(" ");

function clipFromRange(index: number, a: number, b: number, words: readonly TimedWord[], wordsPerGroup: number): Clip {
  const clipWords = overlappingWords(words, a, b);
  return {
    index,
    startSec: a,
    endSec: b,
    durationSec: b - a,
    words: clipWords,
    captionGroups: groupCaptionWords(clipWords, wordsPerGroup),
    segments: [{ startSec: a, endSec: b }],
    segmentTranscripts: [{ startSec: a, endSec: b, text: transcriptOf(clipWords) }],
  };
}

export function clipsFromBoundaries(
  boundaries: readonly number[],
  words: readonly TimedWord[],
  wordsPerGroup: number,
): Clip[] {
  const out: Clip[] = [];
  for (let i = 0; i + 1 < boundaries.length; i++)
    if (boundaries[i + 1] - boundaries[i] > 1e-6)
      out.push(clipFromRange(out.length, boundaries[i], boundaries[i + 1], words, wordsPerGroup));
  return out;
}

export function autoPartsFromClips(
  duration: number,
  clips: readonly { startSec: number; endSec: number }[],
  target: number,
): number[] {
  const sorted = [...clips].sort((a, b) => a.startSec - b.startSec);
  if (sorted.length === 0) return evenPartBoundaries(duration, target);
  const b = [sorted[0].startSec, ...sorted.map((c) => c.endSec)];
  if (b[0] > 0.05) b[0] = 0;
  if (Math.abs(b[b.length - 1] - duration) > 0.05) b[b.length - 1] = duration;
  const { min, max } = partLimits(target);
  const merged = mergeShortTail(b, min);
  for (let i = 0; i + 1 < merged.length; i++)
    if (merged[i + 1] - merged[i] > max + 0.05) return evenPartBoundaries(duration, target);
  return merged;
}

export function sameClipBoundaries(
  a: readonly { startSec: number; endSec: number }[],
  b: readonly { startSec: number; endSec: number }[],
): boolean {
  if (a.length !== b.length) return false;
  const sa = [...a].sort((x, y) => x.startSec - y.startSec);
  const sb = [...b].sort((x, y) => x.startSec - y.startSec);
  return sa.every(
    (c, i) => Math.abs(c.startSec - sb[i].startSec) <= 0.05 + 1e-9 && Math.abs(c.endSec - sb[i].endSec) <= 0.05 + 1e-9,
  );
}

export class AbortError extends Error {
  constructor() {
    super("Conversion aborted");
    this.name = "AbortError";
  }
}

// Key packet times of the video's first video track, read from the container
// metadata without decoding.
export async function keyframeTimes(video: Blob, maxTime: number, signal?: AbortSignal): Promise<number[]> {
  const { ALL_FORMATS, BlobSource, EncodedPacketSink, Input } = await import("mediabunny");
  const input = new Input({ source: new BlobSource(video), formats: ALL_FORMATS });
  try {
    return await keyPacketTimes(input, EncodedPacketSink, maxTime, signal, () => new AbortError());
  } finally {
    input.dispose?.();
  }
}

export interface AutoPartsOptions {
  targetLengthSec: number;
  signal?: AbortSignal;
  onKeyframes?: (times: readonly number[]) => void;
  readKeyframes?: (video: Blob, maxTime: number, signal?: AbortSignal) => Promise<readonly number[]>;
}

export async function buildAutoParts(
  video: Blob | null,
  duration: number,
  words: readonly TimedWord[],
  wordsPerGroup: number,
  options: AutoPartsOptions,
): Promise<Clip[]> {
  const target = options.targetLengthSec;
  let boundaries: number[];
  try {
    if (!video) throw new Error("no video");
    const keys = await (options.readKeyframes ?? keyframeTimes)(video, duration, options.signal);
    options.onKeyframes?.(keys);
    boundaries = keyframePartBoundaries(keys, duration, target);
    const clips = clipsFromBoundaries(boundaries, words, wordsPerGroup);
    console.info("[Trovel] segment: keyframe-aligned clips", {
      clips: clips.length,
      keyframes: keys.length,
      targetLengthSec: target,
      durations: clips.map((c) => Math.round(c.durationSec)),
    });
    return clips;
  } catch (e) {
    if (e instanceof AbortError) throw e;
    return clipsFromBoundaries(evenPartBoundaries(duration, target), words, wordsPerGroup);
  }
}

// ---- Loudness envelope ----

export interface EnvelopeBuilder {
  hop: number;
  sum: number;
  count: number;
  values: number[];
}

export function startEnvelope(sampleRate: number, hopFraction = 0.01): EnvelopeBuilder {
  return { hop: Math.max(1, Math.round(sampleRate * hopFraction)), sum: 0, count: 0, values: [] };
}

export function addSamples(env: EnvelopeBuilder, samples: ArrayLike<number>): void {
  for (let i = 0; i < samples.length; i++) {
    env.sum += samples[i] * samples[i];
    if (++env.count === env.hop) {
      env.values.push(Math.sqrt(env.sum / env.hop));
      env.sum = 0;
      env.count = 0;
    }
  }
}

export function finishEnvelope(env: EnvelopeBuilder, sampleRate: number): LoudnessEnvelope {
  const values = [...env.values];
  if (env.count > 0) values.push(Math.sqrt(env.sum / env.count));
  return { hopSec: env.hop / sampleRate, startSec: 0, values: Float32Array.from(values) };
}

function quietest(env: LoudnessEnvelope, point: number, lo: number, hi: number): number {
  const h = env.hopSec;
  const own = Math.floor(point / h);
  let best = -1;
  let bestValue = Infinity;
  let bestDistance = Infinity;
  const first = Math.max(0, Math.ceil((point - 0.15) / h - 1e-9));
  const last = Math.min(env.values.length - 1, Math.floor((point + 0.15) / h + 1e-9));
  for (let k = first; k <= last; k++) {
    const t = k * h;
    if (t < lo - 1e-9 || t > hi + 1e-9) continue;
    const v = env.values[k];
    const d = Math.abs(t - point);
    if (v < bestValue || (v === bestValue && d < bestDistance)) {
      best = k;
      bestValue = v;
      bestDistance = d;
    }
  }
  if (best < 0) return point;
  if (own >= 0 && own < env.values.length && env.values[own] <= bestValue) return point;
  return Math.min(hi, Math.max(lo, best * h));
}

export function padWordRanges(
  ranges: readonly WordRange[],
  words: readonly TimedWord[],
  duration: number,
  options: PaddingOptions = DEFAULT_PADDING,
  envelope?: LoudnessEnvelope,
): { startSec: number; endSec: number }[] {
  const rows = ranges.map((r) => {
    const first = words[r.wordStartIdx];
    const last = words[r.wordEndIdx];
    if (!first || !last || r.wordEndIdx < r.wordStartIdx)
      throw new Error(`Invalid word index range ${r.wordStartIdx}..${r.wordEndIdx}`);
    const baseStart = Math.min(duration, Math.max(0, first.start));
    const rawEnd = Math.max(baseStart + 0.05, last.end);
    const baseEnd = Math.min(duration, rawEnd);
    const prev = words[r.wordStartIdx - 1];
    const next = words[r.wordEndIdx + 1];
    const roomBefore = prev ? Math.max(0, first.start - prev.end) : 0;
    const roomAfter = Math.max(0, (next ? next.start : duration) - last.end);
    return {
      baseStart,
      baseEnd,
      earliest: Math.max(0, baseStart - Math.min(options.preRollSec, roomBefore)),
      latest: Math.min(duration, rawEnd + Math.min(options.postRollSec, roomAfter)),
    };
  });
  for (let i = 0; i + 1 < rows.length; i++) {
    const a = rows[i];
    const b = rows[i + 1];
    const gap = b.baseStart - a.baseEnd;
    const half = gap > options.minGapSec ? (gap - options.minGapSec) / 2 : 0;
    a.latest = Math.min(a.latest, a.baseEnd + half);
    b.earliest = Math.max(b.earliest, b.baseStart - half);
  }
  return rows.map((r) => {
    let start = r.earliest;
    let end = r.latest;
    if (envelope) {
      start = quietest(envelope, r.earliest, r.earliest, r.baseStart);
      end = quietest(envelope, r.latest, r.baseEnd, r.latest);
    }
    return { startSec: start, endSec: Math.max(start, end) };
  });
}

export function wordRangeClip(
  index: number,
  ranges: readonly WordRange[],
  words: readonly TimedWord[],
  label: string,
  duration: number,
  options: PaddingOptions = DEFAULT_PADDING,
  envelope?: LoudnessEnvelope,
  extra: { usePaddedTimes?: boolean; segmentTimes?: readonly { startSec: number; endSec: number }[] } = {},
): WordRangeClip | null {
  if (ranges.length === 0 || words.length === 0) return null;
  const usePadded = extra.usePaddedTimes ?? true;
  const times =
    extra.segmentTimes ??
    (usePadded
      ? padWordRanges(ranges, words, duration, options, envelope)
      : ranges.map((r) => ({ startSec: words[r.wordStartIdx].start, endSec: words[r.wordEndIdx].end })));
  const segments = ranges.map((r, k) => ({
    orderIndex: k,
    startSec: times[k].startSec,
    endSec: times[k].endSec,
    wordStartIdx: r.wordStartIdx,
    wordEndIdx: r.wordEndIdx,
  }));
  return {
    index,
    startSec: Math.min(...segments.map((s) => s.startSec)),
    endSec: Math.max(...segments.map((s) => s.endSec)),
    label,
    segments,
  };
}

export function clipsFromWordRanges(
  words: readonly TimedWord[],
  wordRangeClips: readonly { index?: number; segments: readonly { wordStartIdx?: number; wordEndIdx?: number }[] }[],
  wordsPerGroup: number,
  duration: number,
  options: PaddingOptions = DEFAULT_PADDING,
  envelope?: LoudnessEnvelope,
): Clip[] {
  const out: Clip[] = [];
  if (words.length === 0) return out;
  const clampIdx = (v: unknown) => Math.min(words.length - 1, Math.max(0, Math.floor(Number(v) || 0)));
  for (const wc of wordRangeClips) {
    if (!wc.segments?.length) continue;
    const ranges = wc.segments.map((s) => {
      const a = clampIdx(s.wordStartIdx);
      const b = clampIdx(s.wordEndIdx);
      return { wordStartIdx: Math.min(a, b), wordEndIdx: Math.max(a, b) };
    });
    const padded = padWordRanges(ranges, words, duration, options, envelope);
    const segments: Segment[] = [];
    const clipWords: TimedWord[] = [];
    const transcripts: { startSec: number; endSec: number; text: string }[] = [];
    let offset = 0;
    ranges.forEach((r, k) => {
      const seg = padded[k];
      const len = seg.endSec - seg.startSec;
      if (!(len > 0)) return;
      const segWords = words.slice(r.wordStartIdx, r.wordEndIdx + 1).map((w) => ({
        ...w,
        start: offset + Math.max(0, w.start - seg.startSec),
        end: offset + Math.min(len, Math.max(0, w.end - seg.startSec)),
      }));
      segments.push({ startSec: seg.startSec, endSec: seg.endSec });
      transcripts.push({ startSec: seg.startSec, endSec: seg.endSec, text: transcriptOf(segWords) });
      clipWords.push(...segWords);
      offset += len;
    });
    if (segments.length === 0 || clipWords.length === 0) continue;
    out.push({
      index: typeof wc.index === "number" ? wc.index : out.length,
      startSec: Math.min(...segments.map((s) => s.startSec)),
      endSec: Math.max(...segments.map((s) => s.endSec)),
      durationSec: clipLength(segments),
      words: clipWords,
      captionGroups: groupCaptionWords(clipWords, wordsPerGroup),
      segments,
      segmentTranscripts: transcripts,
    });
  }
  return out;
}

export function wordRangesOfClip(
  clip: { segments: readonly Segment[] },
  rangeWords: readonly TimedWord[],
): WordRange[] {
  const out: WordRange[] = [];
  for (const seg of clip.segments) {
    let start = -1;
    rangeWords.forEach((w, i) => {
      const inside = w.end > seg.startSec && w.start < seg.endSec;
      if (inside && start < 0) start = i;
      if (!inside && start >= 0) {
        out.push({ wordStartIdx: start, wordEndIdx: i - 1 });
        start = -1;
      }
    });
    if (start >= 0) out.push({ wordStartIdx: start, wordEndIdx: rangeWords.length - 1 });
  }
  return out;
}
