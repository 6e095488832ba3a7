import { describe, expect, test } from "vitest";
import type { TimedWord } from "../captions/words";
import type { Clip } from "../session/clips";
import {
  type EditableSession,
  type TranscriptOp,
  applyChanges,
  changesForOp,
  TranscriptEditor,
} from "./transcriptEdits";

const words = (...rows: [string, number, number][]): TimedWord[] =>
  rows.map(([text, start, end]) => ({ text, start, end }));
const RANGE = words(["we're", 0, 0.4], ["going", 0.5, 0.8], ["to", 0.8, 1], ["NYC", 1.1, 1.6], ["now", 1.7, 2]);

describe("operations", () => {
  const hidden = (w: TimedWord) => ({ ...w, deleted: true });
  test.each<[string, TimedWord[], TranscriptOp, TimedWord[]]>([
    [
      "spaces hide the word",
      RANGE,
      { kind: "setText", index: 4, text: "   " },
      [...RANGE.slice(0, 4), hidden(RANGE[4])],
    ],
    [
      "an empty phrase hides all its words",
      RANGE,
      { kind: "replacePhrase", indices: [2, 1], text: "" },
      [RANGE[0], hidden(RANGE[1]), hidden(RANGE[2]), ...RANGE.slice(3)],
    ],
    [
      "one word over two: the first takes the end of the second",
      RANGE,
      { kind: "replacePhrase", indices: [1, 2], text: "gonna" },
      [RANGE[0], { text: "gonna", start: 0.5, end: 1, originalText: "going to" }, hidden(RANGE[2]), ...RANGE.slice(3)],
    ],
    [
      "three words over one stay one word",
      RANGE,
      { kind: "setText", index: 3, text: " New  York City " },
      [...RANGE.slice(0, 3), { text: "New York City", start: 1.1, end: 1.6, originalText: "NYC" }, RANGE[4]],
    ],
    [
      "three new words over two targets",
      RANGE,
      { kind: "replacePhrase", indices: [3, 4], text: "a b c" },
      [
        ...RANGE.slice(0, 3),
        { text: "a", start: 1.1, end: 1.6, originalText: "NYC" },
        { text: "b c", start: 1.7, end: 2, originalText: "now" },
      ],
    ],
    [
      "a phrase over three words, one hidden, keeps the hidden one",
      [RANGE[0], hidden(RANGE[1]), RANGE[2], RANGE[3]],
      { kind: "replacePhrase", indices: [1, 2, 3], text: "to New York" },
      [
        RANGE[0],
        hidden(RANGE[1]),
        { text: "to", start: 0.8, end: 1 },
        { text: "New York", start: 1.1, end: 1.6, originalText: "NYC" },
      ],
    ],
    [
      "retyping back to the original drops originalText",
      [{ text: "gonna", start: 0, end: 1, originalText: "going" }],
      { kind: "setText", index: 0, text: "going" },
      [{ text: "going", start: 0, end: 1 }],
    ],
    [
      "restore shows hidden words",
      [hidden(RANGE[0]), RANGE[1]],
      { kind: "restore", indices: [0, 1, 9] },
      [RANGE[0], RANGE[1]],
    ],
    ["missing indices change nothing", RANGE, { kind: "setText", index: 9, text: "x" }, RANGE],
  ])("%s", (_name, before, op, expected) => {
    const after = applyChanges(before, changesForOp(before, op), "forward");
    expect(after).toEqual(expected);
    expect(after.length).toBe(before.length);
  });

  test("unchanged words are not listed", () => {
    expect(changesForOp(RANGE, { kind: "setText", index: 1, text: "going" })).toEqual([]);
    expect(changesForOp(RANGE, { kind: "replacePhrase", indices: [0, 1], text: "we're going" })).toEqual([]);
  });
});

// A clip over two segments of the range: [0.4, 1.05] and [1.65, 2.05].
function twoSegmentClip(): Clip {
  const cw = words(["going", 0.1, 0.4], ["to", 0.4, 0.6], ["now", 0.7, 1]);
  return {
    index: 0,
    startSec: 0.4,
    endSec: 2.05,
    durationSec: 1.05,
    words: cw,
    captionGroups: [],
    segments: [
      { startSec: 0.4, endSec: 1.05 },
      { startSec: 1.65, endSec: 2.05 },
    ],
    segmentTranscripts: [
      { startSec: 0.4, endSec: 1.05, text: "going to" },
      { startSec: 1.65, endSec: 2.05, text: "now" },
    ],
  };
}

function harness() {
  const clip = twoSegmentClip();
  let session: EditableSession | null = {
    rangeWords: RANGE,
    words: RANGE,
    clips: { "auto-parts": [clip], ai: [], manual: [] },
    wordsPerGroup: 3,
  };
  const timers: { fn: () => void; ms: number }[] = [];
  const saved: TimedWord[][] = [];
  const editor = new TranscriptEditor({
    getSession: () => session,
    setSession: (s) => (session = s),
    saveRangeWords: async (w) => void saved.push(w),
    timers: {
      setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
      clearTimeout: (h) => (timers[h as number].fn = () => {}),
    },
  });
  return {
    editor,
    clip,
    saved,
    timers,
    get session(): EditableSession {
      return session!;
    },
    replace(s: EditableSession | null) {
      session = s;
    },
  };
}

describe("editor", () => {
  test("edits reach every clip and undo restores them exactly", () => {
    const h = harness();
    const changes = h.editor.apply({ kind: "replacePhrase", indices: [1, 2], text: "gonna" });
    expect(changes.map((c) => c.index)).toEqual([1, 2]);
    const [c] = h.session.clips["auto-parts"];
    expect(c.words).toEqual([
      { text: "gonna", start: 0.1, end: 0.6, originalText: "going to" },
      { text: "to", start: 0.4, end: 0.6, deleted: true },
      { text: "now", start: 0.7, end: 1 },
    ]);
    expect(c.segmentTranscripts.map((s) => s.text)).toEqual(["gonna", "now"]);
    expect(c.captionGroups.flatMap((g) => g.words.map((w) => w.text))).toEqual(["gonna", "now"]);
    expect(h.session.words).toBe(h.session.rangeWords);
    expect(h.session.clips.ai).toEqual([]);

    expect(h.editor.undo()).toBe(true);
    expect(h.session.rangeWords).toEqual(RANGE);
    expect(h.session.clips["auto-parts"][0].words).toEqual(h.clip.words);
    expect(h.editor.canRedo).toBe(true);
    expect(h.editor.redo()).toBe(true);
    expect(h.session.rangeWords[1].text).toBe("gonna");
  });

  test("a clip without matching words is kept as the same object", () => {
    const h = harness();
    const before = h.session.clips["auto-parts"];
    h.editor.apply({ kind: "delete", indices: [0] });
    expect(h.session.clips["auto-parts"]).toBe(before);
  });

  test("the 101st edit drops the oldest undo step", () => {
    const h = harness();
    for (let i = 0; i < 101; i++) h.editor.apply({ kind: "setText", index: 0, text: `w${i}` });
    let steps = 0;
    while (h.editor.undo()) steps++;
    expect(steps).toBe(100);
    expect(h.session.rangeWords[0].text).toBe("w0");
  });

  test("a new transcript drops the history", () => {
    const h = harness();
    h.editor.apply({ kind: "delete", indices: [1] });
    h.replace({ ...h.session, rangeWords: RANGE.slice() });
    expect(h.editor.canUndo).toBe(false);
    expect(h.editor.undo()).toBe(false);
  });

  test("without a session nothing changes", () => {
    const h = harness();
    h.replace(null);
    expect(h.editor.apply({ kind: "delete", indices: [1] })).toEqual([]);
  });

  test("words are saved 400 ms after the last edit, or at once on reset", async () => {
    const h = harness();
    h.editor.apply({ kind: "delete", indices: [1] });
    h.editor.apply({ kind: "delete", indices: [2] });
    expect(h.timers.map((t) => t.ms)).toEqual([400, 400]);
    h.timers.forEach((t) => t.fn());
    await Promise.resolve();
    expect(h.saved).toHaveLength(1);
    expect(h.saved[0].filter((w) => w.deleted)).toHaveLength(2);
    h.editor.apply({ kind: "restore", indices: [1] });
    await h.editor.reset();
    expect(h.saved).toHaveLength(2);
    expect(h.editor.canUndo).toBe(false);
  });
});
