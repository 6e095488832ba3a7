import { describe, expect, test } from "vitest";
import {
  clickWord,
  initialSelectionOfClip,
  loopBack,
  moveHandles,
  wordNearTime,
  type WordSelection,
} from "./manualClips";

// Words 0.5 s long, one per second from 10 s.
const WORDS = Array.from({ length: 10 }, (_, i) => ({ text: `w${i}`, start: 10 + i, end: 10.5 + i }));
const none: WordSelection = { startIdx: null, endIdx: null };

describe("picking words", () => {
  test.each<[string, number[], WordSelection, [number, number]]>([
    ["7 then 3", [7, 3], { startIdx: 3, endIdx: 7 }, [13, 17.5]],
    ["3 then 7", [3, 7], { startIdx: 3, endIdx: 7 }, [13, 17.5]],
    ["the same word twice", [4, 4], { startIdx: 4, endIdx: 4 }, [14, 14.5]],
    ["a third click starts over", [2, 5, 8], { startIdx: 8, endIdx: null }, [18, 18.5]],
  ])("%s", (_n, clicks, selection, [start, end]) => {
    let s = none;
    let range = { start: 0, end: 0 };
    for (const i of clicks) ({ selection: s, range } = clickWord(WORDS, s, i));
    expect(s).toEqual(selection);
    expect(range).toEqual({ start, end });
  });
});

describe("slider", () => {
  test("handles at 12.3 and 12.8 widen to one second and pick the nearest words", () => {
    expect(moveHandles(WORDS, 30, 12.3, 12.8)).toEqual({
      range: { start: 12.3, end: 13.3 },
      selection: { startIdx: 2, endIdx: 3 },
    });
  });
  test("a short range at the end keeps inside the duration", () => {
    expect(moveHandles(WORDS, 20, 19.8, 20).range).toEqual({ start: 19, end: 20 });
  });
  test.each([
    [5, 0],
    [12.2, 2],
    [12.9, 3],
    [12.6, 2],
  ])("word near %s is %s", (t, i) => {
    expect(wordNearTime(WORDS, t)).toBe(i);
  });
});

test("editing a clip picks the window of its own words inside a longer span", () => {
  const range = [...WORDS.slice(0, 4), { text: "a", start: 14, end: 14.5 }, { text: "b", start: 15, end: 15.5 }];
  const clip = { segments: [{ startSec: 10.6, endSec: 15.6 }], words: [range[4], range[5]] };
  expect(initialSelectionOfClip(clip, range)).toEqual({ startIdx: 4, endIdx: 5 });
  expect(initialSelectionOfClip({ segments: clip.segments, words: [] }, range)).toEqual({ startIdx: 1, endIdx: 5 });
});

test("the selection loops 0.04 s before its end", () => {
  expect(loopBack(14.95, { start: 12, end: 15 })).toBeNull();
  expect(loopBack(14.96, { start: 12, end: 15 })).toBe(12);
});
