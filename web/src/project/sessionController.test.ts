import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { createDeletionGuard } from "./deletionGuard";
import type { SessionItem } from "./projectWrites";
import { createSessionWriteGate } from "./sessionWrites";
import { DebouncedWriter } from "./writes";
import { initialSessionRecord, sessionRecordForStorage, type SessionRecord } from "../session/record";
import { defaultSettings } from "../session/settings";
import { SessionController, type LoadedSession } from "../session-flow/controller";
import { SessionPipeline } from "../session-flow/pipeline";
import { gatedRecords, type RecordAccess, type SessionServices } from "../session-flow/services";
import type { ClipSession } from "../session-flow/state";
import { REQUIRED_ANALYZER, UPLOAD_TOO_LARGE, createStepStore, planResume } from "../session-flow/steps";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function setup(
  metadata: SessionRecord = {
    ...initialSessionRecord(),
    stage: "transcribing" as const,
    sourceMediaFileId: "m",
    clipStart: 0,
    clipEnd: 60,
  },
) {
  const stored = new Map<string, unknown>();
  const store: RecordAccess = {
    getRecord: async (n: string, k: string) => structuredClone(stored.get(`${n}/${k}`) ?? null),
    putRecord: async (n: string, k: string, _p: string, v: unknown) => void stored.set(`${n}/${k}`, structuredClone(v)),
    deleteRecord: async (n: string, k: string) => void stored.delete(`${n}/${k}`),
    // As the native command: one read and write nobody can come between.
    putRecordIfUnchanged: async (n: string, k: string, _p: string, expected: unknown, v: unknown) => {
      const current = stored.get(`${n}/${k}`) ?? null;
      if (JSON.stringify(current) !== JSON.stringify(expected)) return { written: false, current };
      stored.set(`${n}/${k}`, structuredClone(v));
      return { written: true, current: v };
    },
  };
  const writes: unknown[] = [];
  const projects = {
    update: vi.fn(async (_id: string, patch: { metadata: unknown }) => void writes.push(patch.metadata)),
  };
  const reportSaveFailure = vi.fn();
  // The page's own project writers and deletion guard, over the stand-in store.
  const guard = createDeletionGuard();
  const session = new DebouncedWriter<SessionItem>({
    debounceMs: 2000,
    key: (i) => i.projectId,
    flush: (i) => projects.update(i.projectId, { metadata: sessionRecordForStorage(i.record) }),
    onError: reportSaveFailure,
    skip: guard.isProjectDeleted,
  });
  const notices: string[] = [];
  const gate = createSessionWriteGate({
    guard,
    writers: () => ({ session }),
    notice: (t, d) => notices.push(`${t}: ${d}`),
  });
  const records = gatedRecords(store, gate);
  const services = {
    records,
    writes: gate,
    steps: createStepStore(records),
    projects,
    reportSaveFailure,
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
  return {
    ctl: new SessionController("p1", loaded, services),
    services,
    writes,
    records: stored,
    guard,
    session,
    notices,
    store,
  };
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
  ctl.freshSession(false, { clipStart: 0, clipEnd: 40 });
  ctl.updateSession({ rangeWords: words, clipSourceMode: "manual" });
  ctl.upsertManualClip({ wordStartIdx: 12, wordEndIdx: 5 });
  ctl.upsertManualClip({ wordStartIdx: 20, wordEndIdx: 25 });
  ctl.upsertManualClip({ wordStartIdx: 30, wordEndIdx: 33 });
  expect(ctl.session!.storedManual.map((c) => [c.index, c.segments[0].wordStartIdx, c.segments[0].wordEndIdx])).toEqual(
    [
      [0, 5, 12],
      [1, 20, 25],
      [2, 30, 33],
    ],
  );
  expect(ctl.state.activeClipIndex).toBe(2);
  ctl.setActiveClipIndex(1);
  ctl.deleteManualClip(1);
  expect(ctl.state.manualClipPreviews.map((p) => p.clip.index)).toEqual([0, 2]);
  expect(ctl.state.activeClipIndex).toBe(2);
  await vi.advanceTimersByTimeAsync(0);
  expect(await services.records.getRecord("trovel-clips", "p1:manual")).toHaveLength(2);
  // Padding keeps the clip inside the gaps around its words.
  expect(ctl.session!.storedManual[0].startSec).toBeCloseTo(4.88);
});

const words40 = Array.from({ length: 40 }, (_, i) => ({ text: `w${i}`, start: i, end: i + 0.8 }));
const aiClip = (index: number, from: number, to: number, label: string) => ({
  index,
  startSec: from,
  endSec: to + 0.8,
  label,
  segments: [{ orderIndex: 0, startSec: from, endSec: to + 0.8, wordStartIdx: from, wordEndIdx: to }],
});

const labels = (previews: readonly { clip: object }[]) => previews.map((p) => (p.clip as { label?: string }).label);

function withSource(ctl: SessionController) {
  ctl.loaded.sourceFile = new File([], "a.mp4");
  ctl.loaded.sourceUrl = "u";
  ctl.loaded.sourceDuration = 120;
  ctl.loaded.mediaFileId = "m";
}

// A session in the AI mode showing `stored` as the page read it.
async function aiSession(stored: ReturnType<typeof aiClip>[]) {
  const t = setup();
  withSource(t.ctl);
  t.ctl.freshSession(false, { clipStart: 0, clipEnd: 40 });
  t.ctl.updateSession({ rangeWords: words40, clipSourceMode: "ai" });
  t.records.set("trovel-clips/p1:ai", stored);
  const lists = await t.ctl.readStoredLists();
  t.ctl.applyAiClipsAndPersist(t.ctl.rebuildStored(lists.ai), lists.ai, { persist: false });
  return t;
}

test("deleting an AI clip keeps a clip an agent appended after the page's last read", async () => {
  const { ctl, records } = await aiSession([aiClip(0, 0, 5, "first"), aiClip(1, 10, 15, "second")]);
  expect(labels(ctl.state.aiClipPreviews)).toEqual(["first", "second"]);

  // The agent's append lands after that read, before the page's next poll.
  records.set("trovel-clips/p1:ai", [
    aiClip(0, 0, 5, "first"),
    aiClip(1, 10, 15, "second"),
    aiClip(2, 20, 25, "agent"),
  ]);
  ctl.deleteAiClip(0);
  expect(labels(ctl.state.aiClipPreviews)).toEqual(["second"]);
  await vi.advanceTimersByTimeAsync(0);

  const stored = records.get("trovel-clips/p1:ai") as { label: string; segments: { wordStartIdx: number }[] }[];
  expect(stored.map((c) => c.label)).toEqual(["second", "agent"]);
  expect(stored[1].segments[0].wordStartIdx).toBe(20);
  // The page shows what it wrote, the agent's clip included.
  expect(labels(ctl.state.aiClipPreviews)).toEqual(["second", "agent"]);
  ctl.stopAiPoll();
});

test("the screens' snapshot is a new object on every change, and an old one never changes", () => {
  const { ctl } = setup();
  withSource(ctl);
  ctl.freshSession(false, { clipStart: 0, clipEnd: 40 });
  const seen: unknown[] = [];
  ctl.subscribe(() => seen.push(ctl.getSnapshot()));
  const before = ctl.getSnapshot();
  ctl.toggleCollageRegion("left");
  const toggled = ctl.getSnapshot();
  expect(toggled).not.toBe(before);
  expect(toggled.session?.disabledCollageRegionIds).toEqual(["left"]);
  expect(before.session?.disabledCollageRegionIds).toEqual([]);
  ctl.updateSettings((x) => ({ ...x, captions: { ...x.captions, wordsPerGroup: 2 } }));
  const updated = ctl.getSnapshot();
  expect(updated.settings.captions.wordsPerGroup).toBe(2);
  expect(toggled.settings.captions.wordsPerGroup).toBe(4);
  ctl.rangeLocked = true;
  expect(ctl.getSnapshot().rangeLocked).toBe(true);
  expect(updated.rangeLocked).toBe(false);
  expect(seen).toHaveLength(3);
  expect(Object.isFrozen(updated)).toBe(true);
});

test("resume after a failed face step, in a project whose source came in on this page, resumes that step", async () => {
  const { ctl, services } = setup({ ...initialSessionRecord() });
  // Opened without a source; the source and range were chosen on the page.
  const s = ctl.freshSession(false) ?? null;
  expect(s).toBeNull();
  ctl.session = {
    ...({} as NonNullable<typeof ctl.session>),
    sourceFile: new File([], "talk.mp4"),
    sourceUrl: "media://talk",
    sourceDuration: 120,
    mediaFileId: "m",
    rangeTrimmedFile: new File([], "trimmed.mp4"),
    rangeTrimmedVideoUrl: "media://trimmed",
    rangeWords: words40,
    words: words40,
    rangeStart: 30,
    rangeEnd: 70,
    autoPartsClips: [],
    aiClips: [],
    manualClips: [],
    clipSourceMode: "auto-parts",
    clips: [],
    disabledCollageRegionIds: [],
    storedAi: [],
    storedManual: [],
  };
  const session = ctl.session;
  ctl.setState({ sourceFileName: "talk.mp4" });
  await ctl.persistMetadata({ sourceMediaFileId: "m", clipStart: 30, clipEnd: 70 }, "analyzing-faces");
  await services.steps.completeStep("p1", "confirm_range", { clipStart: 30, clipEnd: 70 });
  await services.steps.completeStep("p1", "transcribe", { wordCount: 40 });
  ctl.rangeLocked = true;
  await ctl.failPhase("analyze_faces", new Error("Face model failed to load"), "run-1");
  expect(ctl.getSnapshot()).toMatchObject({ stage: "error", rangeLocked: true });

  const runs: { resume: string; withTranscription: boolean; clipStart: number; clipEnd: number }[] = [];
  const run = vi.fn(async (start: (typeof runs)[number]) => void runs.push(start));
  await ctl.retryResume(run as never);
  await vi.advanceTimersByTimeAsync(0);
  expect(runs).toEqual([
    expect.objectContaining({ resume: "analyze_faces", withTranscription: false, clipStart: 30, clipEnd: 70 }),
  ]);
  expect(ctl.getSnapshot()).toMatchObject({ stage: "analyzing-faces", stageMessage: "Resuming face detection…" });
  // The same session, range video and words as before the failure.
  expect(ctl.sessionSince(session!)).toBe(ctl.session);
  expect(ctl.session?.rangeWords).toBe(words40);
  expect(ctl.session?.rangeTrimmedVideoUrl).toBe("media://trimmed");
});

test("an AI list that holds a number twice shows every clip, and one delete takes out only the chosen clip", async () => {
  // a, c and d as an agent of an earlier build left them after b was deleted.
  const { ctl, records } = await aiSession([aiClip(0, 0, 5, "a"), aiClip(2, 10, 15, "c"), aiClip(2, 20, 25, "d")]);
  expect(ctl.state.aiClipPreviews.map((p) => [p.clip.index, (p.clip as { label?: string }).label])).toEqual([
    [0, "a"],
    [2, "c"],
    [3, "d"],
  ]);
  expect(ctl.state.aiClipPreviews[2].clip.words[0].text).toBe("w20");
  ctl.deleteAiClip(2);
  await vi.advanceTimersByTimeAsync(0);
  const stored = records.get("trovel-clips/p1:ai") as { index: number; label: string }[];
  expect(stored.map((c) => [c.index, c.label])).toEqual([
    [0, "a"],
    [3, "d"],
  ]);
  expect(labels(ctl.state.aiClipPreviews)).toEqual(["a", "d"]);
  ctl.stopAiPoll();
});

test("a project deletion waits for a clip-length write in flight, and a session write after it began is refused and told", async () => {
  const { ctl, guard, store, notices, writes } = setup();
  withSource(ctl);
  ctl.freshSession(false, { clipStart: 0, clipEnd: 40 });
  ctl.updateSession({ rangeWords: words40 });
  // The clip list's write waits on the database.
  let release = () => {};
  const held = new Promise<void>((r) => (release = r));
  const put = store.putRecord;
  const order: string[] = [];
  store.putRecord = async (...args) => {
    order.push("write started");
    await held;
    await put(...args);
    order.push("write done");
  };
  ctl.toggleCollageRegion("left");
  await vi.advanceTimersByTimeAsync(0);
  const deletion = guard.beginProjectDeletion("p1").then(() => order.push("deletion goes on"));
  await vi.advanceTimersByTimeAsync(100);
  expect(order).toEqual(["write started"]);
  release();
  await deletion;
  expect(order).toEqual(["write started", "write done", "deletion goes on"]);
  expect(notices).toEqual([]);

  // Under deletion: a record write and a session record write are refused,
  // and said so; the refusals are expected, so they are logged at info.
  const logged = { error: vi.spyOn(console, "error"), info: vi.spyOn(console, "info") };
  logged.info.mockImplementation(() => {});
  const before = writes.length;
  ctl.toggleCollageRegion("right");
  ctl.setActiveClipIndex(1);
  await expect(ctl.persistMetadata({ activeClipIndex: 1 }, "preview")).rejects.toThrow("Project is being deleted.");
  await vi.advanceTimersByTimeAsync(0);
  expect(order).toEqual(["write started", "write done", "deletion goes on"]);
  expect(writes).toHaveLength(before);
  expect(notices).toEqual(["Change not saved: This project is being deleted, so the change was not saved."]);
  const lines = (spy: typeof logged.info) => spy.mock.calls.map((c) => [c[0], (c[1] as { error: string }).error]);
  expect(lines(logged.error)).toEqual([]);
  expect(lines(logged.info)).toEqual([
    ["[Trovel] collage regions save failed", "Project is being deleted."],
    ["[Trovel] active clip save failed", "Project is being deleted."],
  ]);
});

// A write that fails for any other reason is still an error.
test("a failed write that is no refusal is logged as an error", async () => {
  const { ctl, store } = setup();
  withSource(ctl);
  ctl.freshSession(false, { clipStart: 0, clipEnd: 40 });
  store.putRecord = async () => {
    throw new Error("database or disk is full");
  };
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  ctl.toggleCollageRegion("left");
  await vi.advanceTimersByTimeAsync(0);
  expect(error.mock.calls.map((c) => [c[0], (c[1] as { error: string }).error])).toEqual([
    ["[Trovel] collage regions save failed", "database or disk is full"],
  ]);
});

// Each change of the session in memory is a new frozen object that the
// screens are told of; a session object read before (a subscriber's, a
// step's) keeps what it held, and a change of the state alone keeps the
// session's identity, so a view memoised on it does not run again.
test.each<[string, (ctl: SessionController) => void, (s: Readonly<ClipSession>) => unknown, unknown]>([
  ["the active clip", (ctl) => ctl.setActiveClipIndex(3), (s) => s.activeClipIndex, 3],
  ["the clip mode", (ctl) => ctl.setClipSourceMode("manual"), (s) => s.clipSourceMode, "manual"],
  ["a collage region", (ctl) => ctl.toggleCollageRegion("r1"), (s) => s.disabledCollageRegionIds, ["r1"]],
  ["a new face store", (ctl) => void ctl.newFaceStore(), (s) => s.faceCache !== null, true],
  [
    "a manual clip",
    (ctl) => ctl.upsertManualClip({ wordStartIdx: 2, wordEndIdx: 4 }),
    (s) => s.storedManual.map((c) => c.segments[0].wordEndIdx),
    [4],
  ],
  [
    "a new range",
    (ctl) => void new SessionPipeline(ctl).confirmRange(0, 30),
    (s) => [s.rangeWords.length, s.words.length],
    [0, 0],
  ],
])("a change of %s makes a new session and keeps the old one", (_name, change, read, expected) => {
  const { ctl } = setup();
  withSource(ctl);
  ctl.freshSession(false, { clipStart: 0, clipEnd: 40 });
  ctl.updateSession({ rangeWords: words40, words: words40 });
  const kept = ctl.session!;
  const held = { ...kept };
  const snapshot = ctl.getSnapshot();
  const seen: (Readonly<ClipSession> | null)[] = [];
  ctl.subscribe(() => seen.push(ctl.getSnapshot().session));

  change(ctl);
  ctl.newRun(); // stops what the change started

  expect({ ...kept }).toEqual(held);
  expect(snapshot.session).toBe(kept);
  const shown = ctl.getSnapshot().session!;
  expect(seen.at(-1)).toBe(shown);
  expect(read(shown)).toEqual(expected);
  expect(Object.isFrozen(shown)).toBe(true);
  ctl.setState({ stageMessage: "working" });
  expect(ctl.getSnapshot().session).toBe(shown);
});
