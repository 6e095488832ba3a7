import { describe, expect, test } from "vitest";
import { detailLabel, detailText, estimatedClips, etaCaption, initialRange, stageMark, widenRange } from "./processing";

describe("stage marks", () => {
  test.each([
    ["trimming", ["active", "pending", "pending", "pending"]],
    ["idle", ["active", "pending", "pending", "pending"]],
    ["transcribing", ["done", "active", "pending", "pending"]],
    ["analyzing-subjects", ["done", "done", "active", "pending"]],
    ["preview", ["done", "done", "done", "active"]],
    ["done", ["done", "done", "done", "done"]],
  ])("%s", (stage, marks) => {
    expect(["uploading", "transcribing", "analyzing", "preview"].map((s) => stageMark(stage, s))).toEqual(marks);
  });
});

describe("detail", () => {
  test.each<[string, string, string | null, string]>([
    ["only an ellipsis apart", "Detecting faces…", "Detecting faces", "Detecting faces…"],
    ["different texts", "Analysing", "Frame 12 of 90", "Frame 12 of 90"],
    ["no label", "Saving", null, "Saving"],
  ])("%s", (_n, message, label, text) => {
    expect(detailText(message, label)).toBe(text);
  });

  test("uploading with progress takes its message, else a default", () => {
    expect(detailLabel({ stage: "uploading", stageMessage: "  Copying  ", stageProgress: 0.2 })).toBe("Copying");
    expect(detailLabel({ stage: "uploading", stageMessage: "", stageProgress: 0.2 })).toBe("Saving to project");
    expect(detailLabel({ stage: "uploading", stageMessage: "x" })).toBeNull();
  });

  test.each([
    [0.5, null],
    [NaN, null],
    [42.4, "~42s remaining"],
    [150, "~3m remaining"],
  ])("estimate %s", (s, text) => {
    expect(etaCaption(s)).toBe(text);
  });
});

describe("range", () => {
  test.each([
    [90, 2],
    [30, 1],
  ])("a %s s range makes ~%s clips", (len, n) => {
    expect(estimatedClips(len)).toBe(n);
  });
  test("the end dragged to 1 s after the start extends to 3 s", () => {
    expect(widenRange(10, 11, 100)).toEqual({ start: 10, end: 13 });
    expect(widenRange(99, 100, 100)).toEqual({ start: 97, end: 100 });
  });
  test.each([
    [30, 490, { start: 30, end: 120 }],
    [-5, 90, { start: 0, end: 90 }],
    [200, 300, { start: 117, end: 120 }],
  ])("%s..%s in a 120 s video stays inside it", (start, end, range) => {
    expect(widenRange(start, end, 120)).toEqual(range);
  });
  test("an empty initial range is the whole video", () => {
    expect(initialRange(50, 20, 10)).toEqual({ start: 0, end: 50 });
    expect(initialRange(50, -3, 80)).toEqual({ start: 0, end: 50 });
  });
});
