// The manual clip editor's rules: picking the first and last word, the
// two-handled time slider (at least 1 s), and the word range of a clip
// being edited.
import type { TimedWord } from "../captions/words";
import type { Segment } from "../timeline/clipTime";

export const MIN_MANUAL_CLIP_SEC = 1;

export interface WordSelection {
  startIdx: number | null;
  endIdx: number | null;
}

export interface TimeRange {
  start: number;
  end: number;
}

export const editorDuration = (rangeLength: number, words: readonly TimedWord[]): number =>
  Math.max(rangeLength, words.length ? words[words.length - 1].end : 0);

export function rangeOfSelection(words: readonly TimedWord[], sel: WordSelection): TimeRange | null {
  if (sel.startIdx === null || sel.endIdx === null) return null;
  const lo = Math.min(sel.startIdx, sel.endIdx);
  const hi = Math.max(sel.startIdx, sel.endIdx);
  return { start: words[lo].start, end: words[hi].end };
}

// A click on word `i` in select mode.
export function clickWord(
  words: readonly TimedWord[],
  sel: WordSelection,
  i: number,
): { selection: WordSelection; range: TimeRange } {
  let next: WordSelection;
  if (sel.startIdx === null || (sel.startIdx !== null && sel.endIdx !== null)) next = { startIdx: i, endIdx: null };
  else if (i === sel.startIdx) next = { startIdx: i, endIdx: i };
  else if (i < sel.startIdx) next = { startIdx: i, endIdx: sel.startIdx };
  else next = { startIdx: sel.startIdx, endIdx: i };
  const range = rangeOfSelection(words, next) ?? { start: words[i].start, end: words[i].end };
  return { selection: next, range };
}

// The word nearest a time: the last one starting at or before it, or the
// next one when the time is past that word's end and nearer the next start.
export function wordNearTime(words: readonly TimedWord[], t: number): number | null {
  if (words.length === 0) return null;
  let at = -1;
  for (let i = 0; i < words.length && words[i].start <= t; i++) at = i;
  if (at < 0) return 0;
  const next = words[at + 1];
  if (next && t > words[at].end && next.start - t < t - words[at].end) return at + 1;
  return at;
}

// The slider's two handles moved: at least 1 s, and the words nearest both
// ends.
export function moveHandles(
  words: readonly TimedWord[],
  duration: number,
  start: number,
  end: number,
): { range: TimeRange; selection: WordSelection } {
  let s = Math.max(0, Math.min(start, end));
  let e = Math.min(duration, Math.max(start, end));
  if (e - s < MIN_MANUAL_CLIP_SEC) {
    e = Math.min(duration, s + MIN_MANUAL_CLIP_SEC);
    s = Math.max(0, e - MIN_MANUAL_CLIP_SEC);
  }
  const a = wordNearTime(words, s);
  const b = wordNearTime(words, e);
  return {
    range: { start: s, end: e },
    selection:
      a === null || b === null
        ? { startIdx: null, endIdx: null }
        : { startIdx: Math.min(a, b), endIdx: Math.max(a, b) },
  };
}

// The word range a clip covers, for editing it.
export function initialSelectionOfClip(
  clip: { segments: readonly Segment[]; words: readonly TimedWord[] },
  rangeWords: readonly TimedWord[],
): WordSelection {
  const inside: number[] = [];
  rangeWords.forEach((w, i) => {
    if (clip.segments.some((s) => w.end > s.startSec && w.start < s.endSec)) inside.push(i);
  });
  if (inside.length === 0) return { startIdx: null, endIdx: null };
  const first = inside[0];
  const last = inside[inside.length - 1];
  const n = clip.words.length;
  if (n > 0 && last - first + 1 > n) {
    const head = clip.words[0].text;
    const tail = clip.words[n - 1].text;
    for (let i = first; i + n - 1 <= last; i++)
      if (rangeWords[i].text === head && rangeWords[i + n - 1].text === tail) return { startIdx: i, endIdx: i + n - 1 };
  }
  return { startIdx: first, endIdx: last };
}

export const LOOP_MARGIN = 0.04;

// Where a looping selection goes next while playing, or null to go on.
export const loopBack = (t: number, range: TimeRange): number | null =>
  t >= range.end - LOOP_MARGIN ? range.start : null;
