import { describe, expect, test } from "vitest";
import {
  REQUIRED_ANALYZER,
  type StepRecord,
  UPLOAD_TOO_LARGE,
  createStepStore,
  failureText,
  planResume,
  planStart,
  resolveRange,
  resumeStageOf,
} from "./steps";
import { initialSessionRecord } from "../session/record";
import { ANALYZER_VERSION, MODEL_ID } from "../reframe/analysis";

function memoryStore() {
  const records = new Map<string, unknown>();
  const id = (n: string, k: string) => `${n}/${k}`;
  return {
    records,
    getRecord: async (n: string, k: string) => structuredClone(records.get(id(n, k)) ?? null),
    putRecord: async (n: string, k: string, _p: string, payload: unknown) =>
      void records.set(id(n, k), structuredClone(payload)),
    deleteRecord: async (n: string, k: string) => void records.delete(id(n, k)),
  };
}

const step = (
  stepKey: StepRecord["stepKey"],
  status: StepRecord["status"] = "completed",
  metadata: Record<string, unknown> | null = null,
): StepRecord => ({
  id: stepKey,
  projectId: "p",
  stepKey,
  status,
  progress: null,
  startedAt: null,
  completedAt: null,
  errorMessage: null,
  metadata,
});
const range = step("confirm_range", "completed", { clipStart: 5, clipEnd: 65 });
const subjects = (analyzerVersion: string, modelId: string | null = MODEL_ID) =>
  step("analyze_subjects", "completed", { analyzerVersion, modelId });

describe("resume plan", () => {
  test.each([
    ["nothing done", [], true, "trimming", "transcribe"],
    ["range confirmed without an end anywhere", [step("confirm_range")], false, "trimming", "transcribe"],
    ["range confirmed, end only in the step", [range], false, "restoring", "transcribe"],
    ["transcribed", [range, step("transcribe")], true, "restoring", "analyze_faces"],
    ["faces done", [range, step("transcribe"), step("analyze_faces")], true, "restoring", "analyze_subjects"],
    [
      "subjects of this analyzer and models",
      [range, step("transcribe"), step("analyze_faces"), subjects(ANALYZER_VERSION)],
      true,
      "restoring",
      "preview",
    ],
    [
      "subjects of an older analyzer run again",
      [range, step("transcribe"), step("analyze_faces"), subjects("autoflip-v42")],
      true,
      "restoring",
      "analyze_subjects",
    ],
    [
      "the model id in place of the analyzer version runs again",
      [range, step("transcribe"), step("analyze_faces"), subjects(MODEL_ID)],
      true,
      "restoring",
      "analyze_subjects",
    ],
    [
      "a degraded run without a model id runs again",
      [range, step("transcribe"), step("analyze_faces"), subjects(ANALYZER_VERSION, null)],
      true,
      "restoring",
      "analyze_subjects",
    ],
    ["a failed transcription", [range, step("transcribe", "failed")], true, "restoring", "transcribe"],
  ] as const)("%s", (_name, steps, rangeKnown, target, resume) => {
    const plan = planResume(steps, REQUIRED_ANALYZER, rangeKnown);
    expect(plan.target).toBe(target);
    expect(resumeStageOf(plan)).toBe(resume);
  });

  test("a confirmed range without an end in the metadata resumes with the step's range", () => {
    const metadata = { ...initialSessionRecord(), stage: "transcribing" as const, sourceMediaFileId: "m" };
    expect(resolveRange(metadata, [range])).toEqual({ clipStart: 5, clipEnd: 65 });
    const plan = planResume([range], REQUIRED_ANALYZER, false);
    const loaded = { sourceFile: new File([], "a.mp4"), sourceUrl: "u", sourceDuration: 120, mediaFileId: "m" };
    expect(planStart(loaded, metadata, [range], plan)).toMatchObject({
      kind: "restore",
      stage: "transcribing",
      message: "Resuming transcription…",
      clipStart: 5,
      clipEnd: 65,
      withTranscription: true,
    });
    expect(planStart(loaded, { ...metadata, stage: "error" }, [range], plan)).toMatchObject({
      kind: "error",
      resume: "transcribe",
    });
    expect(planStart({ ...loaded, sourceFile: null }, metadata, [range], plan)).toEqual({ kind: "idle" });
  });
});

describe("step store", () => {
  test("upserts keep the first start, stamp every completion and clear old errors", async () => {
    const mem = memoryStore();
    let t = 1_000;
    const steps = createStepStore(mem, () => new Date(t));
    await steps.activateStep("p", "transcribe", { progress: 0 });
    t = 2_000;
    await steps.failStep("p", "transcribe", "boom");
    t = 3_000;
    await steps.activateStep("p", "transcribe");
    let [s] = (await steps.getPipeline("p")).steps;
    expect(s).toMatchObject({
      status: "active",
      startedAt: new Date(1_000).toISOString(),
      errorMessage: null,
      progress: 0,
    });
    await steps.completeStep("p", "transcribe", { wordCount: 3 });
    t = 4_000;
    await steps.completeStep("p", "transcribe");
    [s] = (await steps.getPipeline("p")).steps;
    expect(s).toMatchObject({
      status: "completed",
      completedAt: new Date(4_000).toISOString(),
      metadata: { wordCount: 3 },
    });
  });

  test("failing a completed step leaves it completed; pausing turns active steps pending", async () => {
    const mem = memoryStore();
    const steps = createStepStore(mem);
    await steps.completeStep("p", "confirm_range", { clipStart: 0, clipEnd: 10 });
    await steps.activateStep("p", "transcribe");
    // Queued back to back: the chain keeps them in order.
    const done = [
      steps.failStep("p", "confirm_range", "late"),
      steps.failStep("p", "transcribe", "no audio"),
      steps.pauseActiveSteps("p"),
    ];
    await Promise.all(done);
    const { steps: list } = await steps.getPipeline("p");
    expect(list.map((s) => [s.stepKey, s.status, s.errorMessage])).toEqual([
      ["confirm_range", "completed", null],
      ["transcribe", "failed", "no audio"],
    ]);
  });

  test("a failing write does not stop the operations queued after it", async () => {
    const mem = memoryStore();
    let fail = true;
    const steps = createStepStore({
      ...mem,
      putRecord: async (...a) => (fail ? ((fail = false), Promise.reject(new Error("disk"))) : mem.putRecord(...a)),
    });
    const first = steps.completeStep("p", "confirm_range");
    const second = steps.completeStep("p", "transcribe");
    await expect(first).rejects.toThrow("disk");
    expect((await second).map((s) => s.stepKey)).toEqual(["transcribe"]);
  });

  test("the face-analysis record keeps its id across writes", async () => {
    const steps = createStepStore(memoryStore());
    const base = {
      mediaFileId: "m",
      clipStart: 0,
      clipEnd: 10,
      detectorVersion: "v",
      sampleCount: 2,
      localDataPath: null,
    };
    const a = await steps.upsertFaceAnalysis("p", { ...base, status: "completed" });
    const b = await steps.upsertFaceAnalysis("p", { ...base, status: "pending" });
    expect(b.id).toBe(a.id);
    expect(a.completedAt).not.toBeNull();
    expect(b.completedAt).toBeNull();
    await steps.resetPipeline("p");
    expect(await steps.getPipeline("p")).toEqual({ steps: [], faceAnalysis: null });
  });
});

test.each([
  [new Error("Parakeet model is missing"), "Parakeet model is missing"],
  ["plain text", "plain text"],
  ["  ", "Something went wrong while creating your clip."],
  [42, "Something went wrong while creating your clip."],
  [new Error("Request failed: File too large"), UPLOAD_TOO_LARGE],
  [{ message: "FST_REQ_FILE_TOO_LARGE" }, UPLOAD_TOO_LARGE],
])("failure text of %s", (error, text) => {
  expect(failureText(error)).toBe(text);
});
