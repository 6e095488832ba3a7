import { describe, expect, test } from "vitest";
import { type TimedWord, groupCaptionWords, normaliseWordTiming, trimOverlappingGroups } from "./words";

const w = (text: string, start: number, end: number, extra: Partial<TimedWord> = {}): TimedWord => ({
  text,
  start,
  end,
  ...extra,
});
const texts = (groups: ReturnType<typeof groupCaptionWords>) => groups.map((g) => g.words.map((x) => x.text).join(" "));

describe("caption groups", () => {
  test.each([
    {
      name: "a sentence end closes the group",
      words: [w("Hello,", 0, 0.3), w("world.", 0.3, 0.6), w("This", 0.6, 0.9), w("group", 0.9, 1.2)],
      max: 4,
      groups: ["Hello, world.", "This group"],
    },
    {
      name: "a closing quote after the stop",
      words: [w("said", 0, 0.3), w('"no."', 0.3, 0.6), w("ok", 0.6, 0.9)],
      max: 4,
      groups: ['said "no."', "ok"],
    },
    {
      name: "a 30-character word stands alone",
      words: [w("a", 0, 0.2), w("x".repeat(30), 0.2, 0.8), w("b", 0.8, 1)],
      max: 4,
      groups: ["a", "x".repeat(30), "b"],
    },
    {
      name: "a 1 s pause starts a new group",
      words: [w("one", 0, 0.3), w("two", 1.3, 1.6)],
      max: 4,
      groups: ["one", "two"],
    },
    {
      name: "the word limit",
      words: [w("a", 0, 0.1), w("b", 0.1, 0.2), w("c", 0.2, 0.3)],
      max: 2,
      groups: ["a b", "c"],
    },
    {
      name: "deleted words are left out",
      words: [w("a", 0, 0.1), w("b", 0.1, 0.2, { deleted: true }), w("c", 0.2, 0.3)],
      max: 4,
      groups: ["a c"],
    },
    { name: "no groups without a positive limit", words: [w("a", 0, 0.1)], max: 0, groups: [] },
  ])("$name", ({ words, max, groups }) => {
    expect(texts(groupCaptionWords(words, max))).toEqual(groups);
  });

  test("overlapping groups are cut at the next start", () => {
    const groups = trimOverlappingGroups([
      { words: [], start: 1, end: 3 },
      { words: [], start: 0, end: 2 },
      { words: [], start: 1, end: 1.5 },
    ]);
    expect(groups.map((g) => [g.start, g.end])).toEqual([
      [0, 1],
      [1, 3],
    ]);
  });
});

describe("word timing", () => {
  test("a word lasting 5 s keeps only its last 0.6 s", () => {
    const words = [w("a", 0, 0.3), w("b", 0.3, 0.6), w("long", 0.6, 5.6), w("c", 5.6, 5.9), w("d", 5.9, 6.2)];
    const out = normaliseWordTiming({ words }, 10);
    const long = out.find((x) => x.text === "long")!;
    expect(long.start).toBeCloseTo(5, 9);
    expect(long.end).toBeCloseTo(5.6, 9);
  });

  test.each([
    {
      name: "words are clamped to the clip",
      words: [w("a", -1, 0.5), w("b", 9.5, 12), w("gone", 12, 13)],
      expected: [
        ["a", 0, 0.5],
        ["b", 9.5, 10],
      ],
    },
    {
      name: "overlaps are cut at the next start",
      words: [w("a", 0, 1), w("b", 0.5, 1.2)],
      expected: [
        ["a", 0, 0.5],
        ["b", 0.5, 1.2],
      ],
    },
    { name: "blank words are dropped", words: [w(" ", 0, 1), w("b", 1, 1.2)], expected: [["b", 1, 1.2]] },
  ])("$name", ({ words, expected }) => {
    expect(normaliseWordTiming({ words }, 10).map((x) => [x.text, +x.start.toFixed(9), +x.end.toFixed(9)])).toEqual(
      expected,
    );
  });

  test("segments without word times are spread evenly", () => {
    const out = normaliseWordTiming({ words: [w("x", 1, 1)], segments: [{ text: "one two", start: 0, end: 1 }] }, 5);
    expect(out.map((x) => [x.text, x.start, x.end])).toEqual([
      ["one", 0, 0.5],
      ["two", 0.5, 1],
    ]);
  });
});
