// Transcript edits of a range: retyping, hiding and restoring words. Edits
// never remove a word from the list and never move a start; they are carried
// into the words of every clip, and kept on an undo/redo history.
import { groupCaptionWords, type TimedWord } from "../captions/words";
import type { Clip } from "../session/clips";
import type { ClipSourceMode } from "../session/record";

export type TranscriptOp =
  | { kind: "setText"; index: number; text: string }
  | { kind: "delete"; indices: readonly number[] }
  | { kind: "restore"; indices: readonly number[] }
  | { kind: "replacePhrase"; indices: readonly number[]; text: string };

export interface WordChange {
  index: number;
  before: TimedWord;
  after: TimedWord;
}

export const CLIP_MODES: readonly ClipSourceMode[] = ["auto-parts", "ai", "manual"];
export const HISTORY_LIMIT = 100;
export const RANGE_WORDS_RECORD = "trovel-range-words";
export const SAVE_DELAY_MS = 400;

export function cleanWord(w: TimedWord): TimedWord {
  return {
    text: w.text,
    start: w.start,
    end: w.end,
    ...(w.deleted === true && { deleted: true }),
    ...(w.originalText !== undefined && w.originalText !== w.text && { originalText: w.originalText }),
  };
}

export function sameWord(a: TimedWord, b: TimedWord): boolean {
  return (
    a.text === b.text &&
    a.start === b.start &&
    a.end === b.end &&
    (a.deleted === true) === (b.deleted === true) &&
    a.originalText === b.originalText
  );
}

export const normaliseText = (s: string): string => s.replace(/\s+/g, " ").trim();

export function visibleText(words: readonly TimedWord[]): string {
  return normaliseText(
    words
      .filter((w) => !w.deleted)
      .map((w) => w.text)
      .join(" "),
  );
}

function changeList(words: readonly TimedWord[], next: Map<number, TimedWord>): WordChange[] {
  const out: WordChange[] = [];
  for (const [index, w] of [...next].sort((a, b) => a[0] - b[0])) {
    const before = cleanWord(words[index]);
    const after = cleanWord(w);
    if (!sameWord(before, after)) out.push({ index, before, after });
  }
  return out;
}

function hideOrShow(words: readonly TimedWord[], indices: readonly number[], hidden: boolean): WordChange[] {
  const next = new Map<number, TimedWord>();
  for (const i of indices) {
    if (!words[i]) continue;
    const w = { ...words[i] };
    if (hidden) w.deleted = true;
    else delete w.deleted;
    next.set(i, w);
  }
  return changeList(words, next);
}

function replacePhrase(words: readonly TimedWord[], rawIndices: readonly number[], rawText: string): WordChange[] {
  const indices = [...new Set(rawIndices)]
    .filter((i) => Number.isInteger(i) && words[i] !== undefined)
    .sort((a, b) => a - b);
  if (indices.length === 0) return [];
  const text = normaliseText(rawText);
  if (!text) return hideOrShow(words, indices, true);
  const visible = indices.filter((i) => !words[i].deleted);
  const targets = visible.length ? visible : indices;
  const newWords = text.split(" ");
  const u = newWords.length;
  const d = targets.length;
  const next = new Map<number, TimedWord>();
  const give = (group: number[], groupText: string) => {
    const first = words[group[0]];
    next.set(group[0], {
      text: groupText,
      start: first.start,
      end: Math.max(...group.map((i) => words[i].end)),
      originalText: group.map((i) => words[i].originalText ?? words[i].text).join(" "),
    });
    for (const i of group.slice(1)) next.set(i, { ...words[i], deleted: true });
  };
  if (u <= d) {
    for (let f = 0; f < u; f++)
      give(targets.slice(Math.floor((f * d) / u), Math.floor(((f + 1) * d) / u)), newWords[f]);
  } else {
    for (let f = 0; f < d; f++)
      give([targets[f]], newWords.slice(Math.floor((f * u) / d), Math.floor(((f + 1) * u) / d)).join(" "));
  }
  return changeList(words, next);
}

// The changes an operation makes to the range words; empty when none.
export function changesForOp(words: readonly TimedWord[], op: TranscriptOp): WordChange[] {
  switch (op.kind) {
    case "setText": {
      if (!words[op.index]) return [];
      if (!normaliseText(op.text)) return hideOrShow(words, [op.index], true);
      return replacePhrase(words, [op.index], op.text);
    }
    case "delete":
      return hideOrShow(words, op.indices, true);
    case "restore":
      return hideOrShow(words, op.indices, false);
    case "replacePhrase":
      return replacePhrase(words, op.indices, op.text);
  }
}

export type Direction = "forward" | "backward";

export function applyChanges(
  words: readonly TimedWord[],
  changes: readonly WordChange[],
  direction: Direction,
): TimedWord[] {
  const out = words.slice();
  const list = direction === "forward" ? changes : [...changes].reverse();
  for (const c of list) {
    if (c.index < 0 || c.index >= out.length) continue;
    out[c.index] = direction === "forward" ? c.after : c.before;
  }
  return out;
}

export type ChangeMap = ReadonlyMap<number, { before: TimedWord; after: TimedWord }>;

export function changeMapOf(
  changes: readonly WordChange[],
  direction: Direction,
): Map<number, { before: TimedWord; after: TimedWord }> {
  const map = new Map<number, { before: TimedWord; after: TimedWord }>();
  for (const c of changes)
    map.set(
      c.index,
      direction === "forward" ? { before: c.before, after: c.after } : { before: c.after, after: c.before },
    );
  return map;
}

const TOLERANCE = 1e-6;

interface ClipWordMatch {
  segment: number;
  rangeIndex: number;
}

// Matches each word of a clip (clip timeline) to a word of the range by time
// and text; -1 when nothing is near.
export function matchClipWords(
  clip: Pick<Clip, "startSec" | "endSec" | "segments" | "words">,
  rangeWords: readonly TimedWord[],
): ClipWordMatch[] {
  const segments = clip.segments.length ? clip.segments : [{ startSec: clip.startSec, endSec: clip.endSec }];
  const offsets: number[] = [];
  let sum = 0;
  for (const s of segments) {
    offsets.push(sum);
    sum += Math.max(0, s.endSec - s.startSec);
  }
  let segment = 0;
  let previous = -1;
  return clip.words.map((w) => {
    while (segment + 1 < segments.length && w.start >= offsets[segment + 1] - TOLERANCE) {
      segment++;
      previous = -1;
    }
    const shift = segments[segment].startSec - offsets[segment];
    const start = w.start + shift;
    const end = w.end + shift;
    let i = Math.max(previous + 1, 0);
    while (i < rangeWords.length && rangeWords[i].start < start - 2) i++;
    let best = -1;
    let bestCost = Infinity;
    for (; i < rangeWords.length && rangeWords[i].start <= end + 2; i++) {
      const r = rangeWords[i];
      const cost = Math.min(Math.abs(r.start - start), Math.abs(r.end - end)) + (r.text === w.text ? 0 : 2);
      if (cost < bestCost) {
        bestCost = cost;
        best = i;
      }
    }
    if (best >= 0) previous = best;
    return { segment, rangeIndex: best };
  });
}

// Carries range-word changes into one clip; returns the same object when no
// word of the clip changed.
export function carryIntoClip(
  clip: Clip,
  changes: ChangeMap,
  oldRangeWords: readonly TimedWord[],
  wordsPerGroup: number,
): Clip {
  if (clip.words.length === 0 || changes.size === 0) return clip;
  const matches = matchClipWords(clip, oldRangeWords);
  let changed = false;
  const words = clip.words.map((w, k) => {
    const c = changes.get(matches[k].rangeIndex);
    if (!c) return w;
    changed = true;
    return cleanWord({
      text: c.after.text,
      start: w.start,
      end: Math.max(w.start, w.end + (c.after.end - c.before.end)),
      ...(c.after.deleted && { deleted: true }),
      ...(c.after.originalText !== undefined && { originalText: c.after.originalText }),
    });
  });
  if (!changed) return clip;
  const segmentTranscripts = clip.segmentTranscripts.map((st, s) => ({
    ...st,
    text: visibleText(words.filter((_, k) => matches[k].segment === s)),
  }));
  return { ...clip, words, segmentTranscripts, captionGroups: groupCaptionWords(words, wordsPerGroup) };
}

// What the editor reads and writes of an open clip session.
export interface EditableSession {
  rangeWords: readonly TimedWord[];
  // The transcript's own words, kept equal to the range words when they are
  // the same list.
  words?: readonly TimedWord[];
  clips: Record<ClipSourceMode, readonly Clip[]>;
  wordsPerGroup: number;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface TranscriptEditorOptions {
  getSession(): EditableSession | null;
  setSession(next: EditableSession): void;
  saveRangeWords(words: TimedWord[]): Promise<void>;
  timers?: Timers;
  log?: (message: string, error: unknown) => void;
}

export class TranscriptEditor {
  private undoList: WordChange[][] = [];
  private redoList: WordChange[][] = [];
  private produced: TimedWord[] | null = null;
  private pendingSave: { handle: unknown; words: TimedWord[] } | null = null;
  private readonly timers: Timers;

  constructor(private readonly options: TranscriptEditorOptions) {
    this.timers = options.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    };
  }

  get canUndo(): boolean {
    this.checkHistory();
    return this.undoList.length > 0;
  }

  get canRedo(): boolean {
    this.checkHistory();
    return this.redoList.length > 0;
  }

  apply(op: TranscriptOp): WordChange[] {
    this.checkHistory();
    const session = this.options.getSession();
    if (!session) return [];
    const changes = changesForOp(session.rangeWords, op);
    if (!this.commit(changes, "forward")) return [];
    this.undoList.push(changes);
    if (this.undoList.length > HISTORY_LIMIT) this.undoList.splice(0, this.undoList.length - HISTORY_LIMIT);
    this.redoList = [];
    return changes;
  }

  undo(): boolean {
    this.checkHistory();
    const last = this.undoList[this.undoList.length - 1];
    if (!last || !this.commit(last, "backward")) return false;
    this.redoList.push(this.undoList.pop()!);
    return true;
  }

  redo(): boolean {
    this.checkHistory();
    const last = this.redoList[this.redoList.length - 1];
    if (!last || !this.commit(last, "forward")) return false;
    this.undoList.push(this.redoList.pop()!);
    return true;
  }

  // Project change or leaving the page: the history goes, a pending save is
  // written at once.
  reset(): Promise<void> {
    this.undoList = [];
    this.redoList = [];
    this.produced = null;
    return this.flush();
  }

  flush(): Promise<void> {
    const pending = this.pendingSave;
    if (!pending) return Promise.resolve();
    this.timers.clearTimeout(pending.handle);
    this.pendingSave = null;
    return this.save(pending.words);
  }

  private checkHistory(): void {
    const session = this.options.getSession();
    if (this.produced && session?.rangeWords !== this.produced) {
      this.undoList = [];
      this.redoList = [];
      this.produced = null;
    }
  }

  private commit(changes: readonly WordChange[], direction: Direction): boolean {
    const session = this.options.getSession();
    if (!session || changes.length === 0) return false;
    const old = session.rangeWords;
    const rangeWords = applyChanges(old, changes, direction);
    const map = changeMapOf(changes, direction);
    const clips = {} as Record<ClipSourceMode, readonly Clip[]>;
    for (const mode of CLIP_MODES) {
      const list = session.clips[mode] ?? [];
      const next = list.map((c) => carryIntoClip(c, map, old, session.wordsPerGroup));
      clips[mode] = next.every((c, i) => c === list[i]) ? list : next;
    }
    const next: EditableSession = { ...session, rangeWords, clips };
    if (session.words && session.words.length === old.length) next.words = rangeWords;
    this.produced = rangeWords;
    this.options.setSession(next);
    this.scheduleSave(rangeWords);
    return true;
  }

  private scheduleSave(words: TimedWord[]): void {
    if (this.pendingSave) this.timers.clearTimeout(this.pendingSave.handle);
    const handle = this.timers.setTimeout(() => {
      this.pendingSave = null;
      void this.save(words);
    }, SAVE_DELAY_MS);
    this.pendingSave = { handle, words };
  }

  private async save(words: TimedWord[]): Promise<void> {
    try {
      await this.options.saveRangeWords(words);
    } catch (error) {
      (this.options.log ?? ((m, e) => console.error(m, e)))("[Trovel] Could not save the edited transcript", error);
    }
  }
}

// The saved form agents read: the range words as one array under the
// project id.
export function saveRangeWordsTo(
  store: { putRecord(namespace: string, key: string, projectId: string | null, payload: unknown): Promise<unknown> },
  projectId: string,
) {
  return async (words: TimedWord[]): Promise<void> => {
    await store.putRecord(RANGE_WORDS_RECORD, projectId, projectId, words.map(cleanWord));
  };
}
