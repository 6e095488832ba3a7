// Timed words of a clip and their caption groups.

export interface TimedWord {
  readonly text: string;
  readonly start: number;
  readonly end: number;
  readonly deleted?: boolean;
  readonly originalText?: string;
}

export interface CaptionGroup {
  readonly words: readonly TimedWord[];
  readonly start: number;
  readonly end: number;
}

export interface TranscriptionLike {
  words?: { text: string; start: number; end: number; deleted?: boolean; originalText?: string }[];
  segments?: { text: string; start: number; end: number }[];
}

function wordUnits(text: string): number {
  const Seg = (
    Intl as unknown as {
      Segmenter?: new (
        l?: string,
        o?: { granularity: string },
      ) => { segment(t: string): Iterable<{ isWordLike?: boolean }> };
    }
  ).Segmenter;
  if (Seg) {
    let n = 0;
    for (const s of new Seg(undefined, { granularity: "word" }).segment(text)) if (s.isWordLike) n++;
    return Math.max(1, n);
  }
  return Math.max(1, text.split(/\s+/).filter(Boolean).length);
}

function wordsFromSegments(segments: NonNullable<TranscriptionLike["segments"]>, duration: number): TimedWord[] {
  const out: TimedWord[] = [];
  for (const seg of segments) {
    if (!Number.isFinite(seg.start) || !Number.isFinite(seg.end)) continue;
    let start = seg.start;
    const cap = 3 * wordUnits(seg.text ?? "");
    if (seg.end - start > cap) start = seg.end - cap;
    start = Math.max(0, Math.min(duration, start));
    const end = Math.max(0, Math.min(duration, seg.end));
    const tokens = (seg.text ?? "").split(/\s+/).filter(Boolean);
    if (tokens.length === 0) continue;
    const total = Math.max(0.05, end - start);
    const step = total / tokens.length;
    tokens.forEach((text, k) => out.push({ text, start: start + k * step, end: start + (k + 1) * step }));
  }
  return out;
}

export function normaliseWordTiming(transcription: TranscriptionLike, duration: number): TimedWord[] {
  const given = transcription.words ?? [];
  let raw: TimedWord[];
  if (given.length > 0 && given.some((w) => w.end > w.start)) {
    raw = given
      .filter((w) => w.end > 0 && w.start < duration)
      .map((w) => ({
        ...w,
        start: Math.max(0, Math.min(duration, w.start)),
        end: Math.max(0, Math.min(duration, w.end)),
      }));
  } else raw = wordsFromSegments(transcription.segments ?? [], duration);
  const words = raw.filter(
    (w) => typeof w.text === "string" && w.text.trim() !== "" && Number.isFinite(w.start) && w.start < duration,
  );
  const lengths = words.map((w) => (Number.isFinite(w.end) && w.end > w.start ? w.end - w.start : 0));
  const out: TimedWord[] = [];
  let prevEnd = -Infinity;
  for (let i = 0; i < words.length; i++) {
    const near = lengths.slice(Math.max(0, i - 8), i + 9).filter((d) => d > 0);
    const s = Math.min(0.7, Math.max(0.1, near.length ? medianOf(near) : 0.3));
    const w = words[i];
    let start = Math.max(0, w.start);
    let end = Number.isFinite(w.end) && w.end >= start ? w.end : start + s;
    end = Math.min(duration, end);
    if (end - start > Math.max(1.5, 4 * s)) start = end - Math.max(0.5, 2 * s);
    const next = words[i + 1];
    if (next && next.start > start && next.start < end) end = next.start;
    if (start < prevEnd) start = prevEnd;
    end = Math.min(duration, Math.max(start + 0.02, end));
    if (end <= start) continue;
    const word: TimedWord = { ...w, start, end };
    out.push(word);
    prevEnd = end;
  }
  return out;
}

function medianOf(v: number[]): number {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const SENTENCE_END = /[.?!…。？！]["'”’»)\]]*$/u;
const MAX_GROUP_CHARS = 24;

export function groupCaptionWords(words: readonly TimedWord[], maxWords: number): CaptionGroup[] {
  if (!(maxWords > 0)) return [];
  const groups: TimedWord[][] = [];
  let open: TimedWord[] = [];
  let chars = 0;
  const close = () => {
    if (open.length) groups.push(open);
    open = [];
    chars = 0;
  };
  for (const w of words) {
    if (w.deleted) continue;
    const len = w.text.trim().length;
    if (open.length) {
      const last = open[open.length - 1];
      if (w.start - last.end >= 1 || open.length >= maxWords || chars + 1 + len > MAX_GROUP_CHARS) close();
    }
    chars = open.length ? chars + 1 + len : len;
    open.push(w);
    if (SENTENCE_END.test(w.text.trim())) close();
  }
  close();
  const out: CaptionGroup[] = [];
  groups.forEach((g, k) => {
    let end = g[g.length - 1].end;
    const next = groups[k + 1];
    if (next && next[0].start < end) end = next[0].start;
    const start = g[0].start;
    if (end > start) out.push({ words: g, start, end });
  });
  return out;
}

export function trimOverlappingGroups(groups: readonly CaptionGroup[]): CaptionGroup[] {
  const sorted = [...groups].sort((a, b) => a.start - b.start || a.end - b.end);
  const out: CaptionGroup[] = [];
  sorted.forEach((g, k) => {
    const next = sorted[k + 1];
    const end = next && next.start < g.end ? next.start : g.end;
    if (end > g.start) out.push({ ...g, end });
  });
  return out;
}
