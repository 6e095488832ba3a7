// @vitest-environment happy-dom
import { describe, expect, test } from "vitest";
import { formatClock, formatDate, formatUtcStamp, isEditableTarget, transcriptParagraphs } from "./text";

describe("text helpers", () => {
  test.each([
    [75.4, "1:15"],
    [-3, "0:00"],
    [59.5, "1:00"],
    [3600, "60:00"],
  ])("clock of %d is %s", (s, text) => expect(formatClock(s)).toBe(text));

  test("dates and stamps", () => {
    const d = new Date(Date.UTC(2026, 2, 5, 7, 8, 9));
    expect(formatUtcStamp(d)).toBe("20260305-070809");
    expect(formatDate(Date.UTC(2026, 2, 5, 12))).toBe("Mar 5, 2026");
    expect(formatDate("2026-03-05T12:00:00Z")).toBe("Mar 5, 2026");
  });

  test.each(["", "not a date", Number.NaN, null, undefined, new Date("garbled")])(
    "a time that is no date (%j) gives no text and no exception",
    (time) => expect(formatDate(time)).toBe(""),
  );

  test.each([
    {
      name: "a full stop closes a paragraph",
      text: "[0:01] Hello there\n[0:02] all of you.\n[0:03] Next",
      expected: [
        { timestamp: "0:01", text: "Hello there all of you." },
        { timestamp: "0:03", text: "Next" },
      ],
    },
    {
      name: "a gap of exactly 4 s starts one",
      text: "[0:01] a\n[0:05] b",
      expected: [
        { timestamp: "0:01", text: "a" },
        { timestamp: "0:05", text: "b" },
      ],
    },
    { name: "3.9 s does not", text: "[1:00:01] a\n[1:00:04] b", expected: [{ timestamp: "1:00:01", text: "a b" }] },
    {
      name: "odd lines are skipped",
      text: "noise\n\n[x] a\n[0:01]   \n[0:02] b",
      expected: [{ timestamp: "x", text: "a b" }],
    },
  ])("$name", ({ text, expected }) => expect(transcriptParagraphs(text)).toEqual(expected));

  test("editable targets", () => {
    document.body.innerHTML = `<input id="t"><input id="c" type="checkbox"><input id="h" type="hidden"><input id="s" type="search"><textarea id="a"></textarea><div contenteditable="true"><span id="in">x</span></div><p id="p">x</p>`;
    const el = (id: string) => document.getElementById(id);
    expect(
      [el("t"), el("c"), el("h"), el("s"), el("a"), el("in"), el("p"), "text", null].map(isEditableTarget),
    ).toEqual([true, false, false, true, true, true, false, false, false]);
  });
});
