import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { initialSessionRecord } from "../session/record";
import { defaultSettings } from "../session/settings";
import { SessionController, type LoadedSession } from "./controller";
import type { SessionServices } from "./services";
import { REQUIRED_ANALYZER, UPLOAD_TOO_LARGE, createStepStore, planResume } from "./steps";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(
  metadata = {
    ...initialSessionRecord(),
    stage: "transcribing" as const,
    sourceMediaFileId: "m",
    clipStart: 0,
    clipEnd: 60,
  },
) {
  const records = new Map<string, unknown>();
  const store = {
    getRecord: async (n: string, k: string) => structuredClone(records.get(`${n}/${k}`) ?? null),
    putRecord: async (n: string, k: string, _p: string, v: unknown) =>
      void records.set(`${n}/${k}`, structuredClone(v)),
    deleteRecord: async (n: string, k: string) => void records.delete(`${n}/${k}`),
  };
  const writes: unknown[] = [];
  const services = {
    records: store,
    steps: createStepStore(store),
    projects: { update: vi.fn(async (_id: string, patch: { metadata: unknown }) => void writes.push(patch.metadata)) },
    reportSaveFailure: vi.fn(),
  } as unknown as SessionServices;
  const loaded: LoadedSession = {
    metadata,
    settings: defaultSettings(),
    renderQueueFormats: {},
    sourceFile: null,
    sourceUrl: null,
    sourceDuration: null,
    sourceFileName: null,
    mediaFileId: null,
    words: [],
    steps: [],
    resumePlan: planResume([], REQUIRED_ANALYZER, true),
    faceAnalysis: null,
  };
  return { ctl: new SessionController("p1", loaded, services), services, writes };
}

test("failPhase fails the running step, pauses the others, saves stage error and clears the previews", async () => {
  const { ctl, services, writes } = setup();
  await services.steps.completeStep("p1", "confirm_range", { clipStart: 0, clipEnd: 60 });
  await services.steps.activateStep("p1", "transcribe");
  await services.steps.activateStep("p1", "analyze_faces");
  ctl.setState({ rangeTrimmedVideoUrl: "u", clipPreviews: [{}] as never });
  await ctl.failPhase("transcribe", new Error("413 File too large"), "run-1");
  const { steps } = await services.steps.getPipeline("p1");
  expect(steps.map((s) => [s.stepKey, s.status])).toEqual([
    ["confirm_range", "completed"],
    ["transcribe", "failed"],
    ["analyze_faces", "pending"],
  ]);
  expect(steps[1].errorMessage).toBe(UPLOAD_TOO_LARGE);
  expect(writes.at(-1)).toMatchObject({ stage: "error", clipEnd: 60 });
  expect(ctl.state).toMatchObject({
    stage: "error",
    error: UPLOAD_TOO_LARGE,
    rangeTrimmedVideoUrl: null,
    clipPreviews: [],
  });
});

test("failPhase on a completed step leaves it completed", async () => {
  const { ctl, services } = setup();
  await services.steps.completeStep("p1", "confirm_range");
  await ctl.failPhase("confirm_range", "", "run-2");
  expect((await services.steps.getPipeline("p1")).steps[0].status).toBe("completed");
  expect(ctl.state.error).toBe("Something went wrong while creating your clip.");
});

test("metadata with stage idle or rendering is written after 2 s; any other stage at once", async () => {
  const { ctl, writes } = setup();
  await ctl.persistMetadata({ activeClipIndex: 2 }, "rendering");
  expect(writes).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(1999);
  expect(writes).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(1);
  expect(writes).toEqual([expect.objectContaining({ stage: "rendering", activeClipIndex: 2 })]);
  await ctl.persistMetadata({ clipEnd: 30 }, "preview");
  expect(writes).toHaveLength(2);
  expect(writes[1]).not.toHaveProperty("settings");
});

test("manual clips: a new clip takes the next index, a reversed range is put in order, deleting picks the next clip", async () => {
  const { ctl, services } = setup();
  const words = Array.from({ length: 40 }, (_, i) => ({ text: `w${i}`, start: i, end: i + 0.8 }));
  ctl.loaded.sourceFile = new File([], "a.mp4");
  ctl.loaded.sourceUrl = "u";
  ctl.loaded.mediaFileId = "m";
  const s = ctl.freshSession(false, { clipStart: 0, clipEnd: 40 })!;
  s.rangeWords = words;
  s.clipSourceMode = "manual";
  ctl.upsertManualClip({ wordStartIdx: 12, wordEndIdx: 5 });
  ctl.upsertManualClip({ wordStartIdx: 20, wordEndIdx: 25 });
  ctl.upsertManualClip({ wordStartIdx: 30, wordEndIdx: 33 });
  expect(s.storedManual.map((c) => [c.index, c.segments[0].wordStartIdx, c.segments[0].wordEndIdx])).toEqual([
    [0, 5, 12],
    [1, 20, 25],
    [2, 30, 33],
  ]);
  expect(ctl.state.activeClipIndex).toBe(2);
  ctl.setActiveClipIndex(1);
  ctl.deleteManualClip(1);
  expect(ctl.state.manualClipPreviews.map((p) => p.clip.index)).toEqual([0, 2]);
  expect(ctl.state.activeClipIndex).toBe(2);
  await vi.advanceTimersByTimeAsync(0);
  expect(await services.records.getRecord("trovel-clips", "p1:manual")).toHaveLength(2);
  // Padding keeps the clip inside the gaps around its words.
  expect(s.storedManual[0].startSec).toBeCloseTo(4.88);
});
