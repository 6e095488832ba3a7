// @vitest-environment happy-dom
import { describe, expect, test } from "vitest";
import {
  chooseActiveClipIndex,
  initialSessionRecord,
  isTranscriptCurrent,
  normaliseSegmentLength,
  readSessionRecord,
  sessionRecordForStorage,
  stageLabel,
} from "./record";

describe("session record", () => {
  test.each([
    ["version 2", { version: 2, stage: "done" }, initialSessionRecord()],
    ["not an object", [1], initialSessionRecord()],
    ["bad field types", { version: 1, clipEnd: "30", sourceMediaFileId: 5, stage: "nap" }, initialSessionRecord()],
    [
      "clip lists keep valid entries and their three fields",
      {
        version: 1,
        generatedClips: [
          { index: 0, startSec: 0, endSec: 5, label: "x" },
          { index: "1", startSec: 0, endSec: 1 },
        ],
        aiGeneratedClips: "no",
      },
      { ...initialSessionRecord(), generatedClips: [{ index: 0, startSec: 0, endSec: 5 }] },
    ],
  ])("%s", (_name, stored, expected) => expect(readSessionRecord(stored)).toEqual(expected));

  test.each([
    [400, 180],
    [2.4, 5],
    [undefined, 60],
    [Number.NaN, 60],
    [44.6, 45],
  ])("segment length %s reads as %d", (n, expected) => expect(normaliseSegmentLength(n)).toBe(expected));

  test("stored lengths are normalised and settings are never written", () => {
    const r = readSessionRecord({
      version: 1,
      autoPartsSegmentLengthSec: 400,
      settings: { captions: { enabled: false } },
    });
    expect(r.autoPartsSegmentLengthSec).toBe(180);
    expect(r.settings?.captions.enabled).toBe(false);
    expect("settings" in sessionRecordForStorage(r)).toBe(false);
  });

  test.each([
    ["idle", "Awaiting upload"],
    ["analyzing-faces", "Preparing"],
    ["preview", "Ready to render"],
    ["error", "Needs attention"],
    ["warp", "In progress"],
  ])("stage %s is labelled %s", (stage, label) => expect(stageLabel(stage)).toBe(label));

  const clips = [{ index: 1 }, { index: 2 }, { index: 5 }];
  test.each([
    [3, 3, 5],
    [7, 3, 5],
    [9, 9, 5],
    [2, 5, 2],
    [1, 1, 2],
  ])("active clip (%d, %d) is %d", (current, previous, expected) =>
    expect(chooseActiveClipIndex(current, previous, clips)).toBe(expected),
  );

  test.each([
    ["preview without bounds", { stage: "preview" }, true],
    ["trimming without bounds", { stage: "trimming" }, false],
    ["matching bounds", { stage: "trimming", transcribedClipStart: 0, transcribedClipEnd: 30 }, true],
    ["other bounds", { stage: "preview", transcribedClipStart: 0, transcribedClipEnd: 20 }, false],
    ["no source", { stage: "preview", sourceMediaFileId: null }, false],
  ] as const)("%s", (_name, over, current) => {
    expect(isTranscriptCurrent({ ...initialSessionRecord(), sourceMediaFileId: "m", clipEnd: 30, ...over })).toBe(
      current,
    );
  });
});
