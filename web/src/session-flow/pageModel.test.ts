import { expect, test } from "vitest";
import { loaderPercent, resumeLoadingStep, stepsAt, viewOf, visibility, visibleSteps } from "./pageModel";

test.each([
  ["/trovel/p1", "preview"],
  ["/trovel/p1/renderx", "preview"],
  ["/trovel/p1/render", "queue"],
  ["/trovel/p1/render/anything", "queue"],
  ["/trovel/p1/rendering", "rendering"],
  ["/trovel/p1/exports/", "exports"],
])("%s selects the %s view", (path, view) => {
  expect(viewOf(path, "p1")).toBe(view);
});

test.each([
  ["before any step is done", stepsAt("fetch").map((s) => ({ ...s, status: "pending" as const })), 15],
  ["with the first step active", stepsAt("fetch"), 100 / 1 / 2],
  ["with the fourth step active", stepsAt("pipeline"), 75 + 12.5],
  ["when every step is done and none is active", stepsAt("nowhere"), 100],
])("the loader bar %s", (_name, steps, percent) => {
  expect(loaderPercent(visibleSteps(steps))).toBeCloseTo(percent);
});

test.each([
  ["uploading", "Rebuilding clips from saved boundaries…", "segments"],
  ["uploading", "Restoring trimmed video from project data…", "trim"],
  ["transcribing", "Resuming transcription…", "segments"],
  ["analyzing-subjects", "", "analysis"],
  ["preview", "", "preview"],
] as const)("a restore in %s (%s) shows the step %s", (stage, message, step) => {
  expect(resumeLoadingStep(stage, message)).toBe(step);
});

const base = {
  view: "preview",
  exportCount: 0,
  autoPartsCount: 0,
  shownCount: 0,
  rangeVideoUrl: null,
  target: "trimming",
} as const;
test.each([
  ["idle shows the upload", { ...base, stage: "idle" }, { showUpload: true, showLoadingUi: false }],
  [
    "a restore before clips shows the restore loader",
    { ...base, stage: "uploading", target: "restoring" },
    { showRestoreLoader: true, showUpload: false, backLink: null },
  ],
  [
    "a fresh run before clips shows processing",
    { ...base, stage: "transcribing" },
    { showFreshProcessing: true, showPreview: false },
  ],
  [
    "a restore with clips keeps the preview",
    { ...base, stage: "analyzing-faces", target: "restoring", autoPartsCount: 2 },
    { previewKeepAlive: true, showLoadingUi: false },
  ],
  [
    "the preview",
    { ...base, stage: "preview", autoPartsCount: 2, rangeVideoUrl: "u" },
    { showPreview: true, showQueue: false },
  ],
  [
    "the queue",
    { ...base, stage: "preview", view: "queue", autoPartsCount: 2, rangeVideoUrl: "u" },
    { showQueueSetup: true, showPreview: false, backLink: "Back to preview" },
  ],
  [
    "exports without a range video",
    { ...base, stage: "done", view: "exports", exportCount: 1 },
    { showExports: true, backLink: "Back to render queue" },
  ],
] as const)("%s", (_name, input, expected) => {
  expect(visibility(input)).toMatchObject(expected);
});
