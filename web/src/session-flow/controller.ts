// The controller of one open clip project: the stage the screens show, the
// in-memory session, the saved session metadata and the step records, the
// resume of a reopened project, and the clip list operations.
import { isCancelled } from "../jobs/jobErrors";
import { logError } from "../media/log";
import { releaseMediaUrl } from "../media/mediaSource";
import { groupCaptionWords } from "../captions/words";
import {
  buildAutoParts,
  clipsFromBoundaries,
  clipsFromWordRanges,
  type Clip,
  type WordRange,
  wordRangeClip,
  wordRangesOfClip,
} from "../session/clips";
import { keyframesOf } from "./keyframes";
import { storedAutoParts } from "./clipStore";
import {
  type ClipSourceMode,
  type SessionRecord,
  type SessionStage,
  findClipByIndex,
  normaliseSegmentLength,
} from "../session/record";
import { type Settings, loadGlobalSettings, saveGlobalSettings, saveProjectSettings } from "../session/settings";
import { FaceSampleStore, hasFaces, hasTwoSpeakers } from "./analysis";
import {
  CLIPS_NAMESPACE,
  COLLAGE_NAMESPACE,
  type ClipPayload,
  activeAfterDelete,
  clipCountText,
  clipsKey,
  keepOrFirst,
  listChange,
  readStoredClips,
  sameStoredClips,
  startAiPoller,
} from "./clipModes";
import { createReporter, type ProgressPatch, type Reporter } from "./reporter";
import { type ClipSession, type SessionState, initialState, listOfMode, previewsOf } from "./state";
import {
  type PlannedStart,
  type ResumePlan,
  type StepKey,
  type StepRecord,
  type StepStore,
  REQUIRED_ANALYZER,
  RESUME_STAGES,
  failureText,
  isRangeLocked,
  planResume,
  planStart,
  resolveRange,
} from "./steps";
import type { SessionServices } from "./services";

export interface LoadedSession {
  metadata: SessionRecord;
  settings: Settings;
  renderQueueFormats: Record<string, string[]>;
  sourceFile: File | null;
  sourceUrl: string | null;
  sourceDuration: number | null;
  sourceFileName: string | null;
  mediaFileId: string | null;
  words: readonly import("../captions/words").TimedWord[];
  steps: StepRecord[];
  resumePlan: ResumePlan;
  faceAnalysis: unknown;
}

// Tries of one write of the AI list before it is given up as failed.
const AI_WRITE_TRIES = 8;

// What the screens render from: the state with the session, the settings,
// the range lock and the resume plan as they were at the last change. A new
// object on every change, never changed in place.
export type SessionSnapshot = Readonly<SessionState> & {
  readonly session: Readonly<ClipSession> | null;
  readonly settings: Readonly<Settings>;
  readonly rangeLocked: boolean;
  readonly resumePlan: ResumePlan;
};

export class SessionController {
  state: SessionState = initialState();
  metadata: SessionRecord;
  // What the resume plans from: the loaded session at first, then the
  // session in memory and the step records as read again by a retry.
  loaded: LoadedSession;
  readonly reporter: Reporter;
  private current: Readonly<ClipSession> | null = null;
  // Which session each copy belongs to: a new number for every session the
  // controller starts, kept by the copies its changes make.
  private lineages = new WeakMap<object, number>();
  private lineage = 0;
  private currentSettings: Settings;
  private locked = false;
  private snapshot: SessionSnapshot;
  // The AI list's record payload as last read or written, which a write of
  // the list expects to find; the writes of the list, one after another.
  private aiPayload: unknown = null;
  private aiWrites: Promise<unknown> = Promise.resolve();
  private aiWriting = 0;
  private aiWriteCount = 0;
  private listeners = new Set<() => void>();
  private abort: AbortController | null = null;
  private resumeMark = false;
  private resumeKey = "";
  private stopPoll: (() => void) | null = null;
  private disposed = false;
  private holding = 0;
  private held = false;

  constructor(
    readonly projectId: string,
    loaded: LoadedSession,
    readonly services: SessionServices,
  ) {
    this.loaded = loaded;
    this.metadata = loaded.metadata;
    this.currentSettings = loaded.settings;
    this.reporter = createReporter((patch) => this.applyProgress(patch));
    this.state.autoPartsSegmentLengthSec = normaliseSegmentLength(loaded.metadata.autoPartsSegmentLengthSec);
    this.snapshot = this.makeSnapshot();
  }

  // ---- state ----
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getState = () => this.state;
  getSnapshot = () => this.snapshot;
  setState(patch: Partial<SessionState>) {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    this.publish();
  }
  private makeSnapshot(): SessionSnapshot {
    return Object.freeze({
      ...this.state,
      session: this.current,
      settings: this.currentSettings,
      rangeLocked: this.locked,
      resumePlan: this.loaded.resumePlan,
    });
  }
  // Takes a new snapshot and tells the screens; called after every change
  // of the state, the session, the settings or the range lock.
  publish() {
    if (this.disposed) return;
    if (this.holding) {
      this.held = true;
      return;
    }
    this.snapshot = this.makeSnapshot();
    for (const fn of this.listeners) fn();
  }

  // Runs `change` with one publish at its end, so the screens see its
  // changes of the session and the state together.
  batch<T>(change: () => T): T {
    this.holding++;
    try {
      return change();
    } finally {
      if (--this.holding === 0 && this.held) {
        this.held = false;
        this.publish();
      }
    }
  }

  // The session, the settings and the range lock are replaced, never
  // changed behind the screens' back: each assignment publishes. The session
  // is a frozen object; what was read of it keeps what it held.
  get session(): Readonly<ClipSession> | null {
    return this.current;
  }
  set session(next: ClipSession | null) {
    this.current = next ? Object.freeze({ ...next }) : null;
    if (this.current) this.lineages.set(this.current, ++this.lineage);
    this.publish();
  }
  // The one way the session's fields change: a copy with the patch becomes
  // the session and the screens get a new snapshot. A step that read the
  // session before an await passes what it read as `from`: when the session
  // has been replaced since (a reset, another source), the change belonged
  // to the old one and is dropped. Gives the session as it now is for that
  // step (`from` itself when dropped).
  updateSession(patch: Partial<ClipSession>, from?: Readonly<ClipSession> | null): Readonly<ClipSession> | null {
    const current = this.current;
    if (!current) return from ?? null;
    const lineage = this.lineages.get(current);
    if (from && this.lineages.get(from) !== lineage) return from;
    const next = Object.freeze({ ...current, ...patch });
    this.lineages.set(next, lineage!);
    this.current = next;
    this.publish();
    return next;
  }
  // The session as it now is when it is still the one `from` was read of.
  sessionSince(from: Readonly<ClipSession>): Readonly<ClipSession> {
    const current = this.current;
    return current && this.lineages.get(current) === this.lineages.get(from) ? current : from;
  }
  get settings(): Settings {
    return this.currentSettings;
  }
  get rangeLocked(): boolean {
    return this.locked;
  }
  set rangeLocked(on: boolean) {
    if (on === this.locked) return;
    this.locked = on;
    this.publish();
  }
  private applyProgress(patch: ProgressPatch) {
    const { renderProgress, ...rest } = patch;
    this.setState({
      ...rest,
      ...(renderProgress ? { renderProgress: { ...this.state.renderProgress, ...renderProgress } } : {}),
    } as Partial<SessionState>);
  }

  newRun(): AbortSignal {
    this.abort?.abort();
    this.abort = new AbortController();
    return this.abort.signal;
  }
  get signal(): AbortSignal | undefined {
    return this.abort?.signal;
  }

  // ---- metadata and settings ----
  // The session record goes through the project's session-record writer:
  // debounced at the idle and rendering stages, else written at once (and
  // waited for). A project under deletion refuses it.
  async persistMetadata(patch: Partial<SessionRecord>, stage?: SessionStage): Promise<void> {
    const next: SessionRecord = { ...this.metadata, ...patch, stage: stage ?? patch.stage ?? this.metadata.stage };
    for (const [k, v] of Object.entries(patch))
      if (v === undefined) delete (next as unknown as Record<string, unknown>)[k];
    this.metadata = next;
    if (next.stage === "idle" || next.stage === "rendering") {
      this.services.writes.scheduleSessionRecord(this.projectId, this.metadata);
      return;
    }
    await this.services.writes.writeSessionRecord(this.projectId, this.metadata);
  }

  flushMetadata(): Promise<void> {
    return this.services.writes.flushSessionRecords();
  }

  updateSettings(value: Settings | ((s: Settings) => Settings)) {
    const next = typeof value === "function" ? value(this.settings) : value;
    this.currentSettings = { ...next, transcription: loadGlobalSettings().transcription };
    saveGlobalSettings(this.currentSettings);
    saveProjectSettings(this.services.records, this.projectId, this.currentSettings).catch((e) =>
      this.services.reportSaveFailure(e),
    );
    this.publish();
  }

  setActiveClipIndex(i: number) {
    this.batch(() => {
      this.updateSession({ activeClipIndex: i });
      this.setState({ activeClipIndex: i });
    });
    void this.persistMetadata({ activeClipIndex: i }).catch((e) => logError("active clip save failed", e));
  }

  get steps(): StepStore {
    return this.services.steps;
  }

  // ---- failures ----
  // A step whose work was stopped (its job reports "cancelled") ends as a
  // stop: it is not recorded as failed and no error is shown.
  async failPhase(stepKey: StepKey, error: unknown, runId: string): Promise<void> {
    if (isCancelled(error)) return;
    const text = failureText(error);
    logError(`pipeline step ${stepKey} failed`, error, { runId });
    try {
      await this.steps.failStep(this.projectId, stepKey, text);
      await this.steps.pauseActiveSteps(this.projectId);
      await this.persistMetadata({}, "error");
    } catch (e) {
      logError("could not record the failed step", e, { runId });
    }
    this.reporter.flush();
    this.setState({
      stage: "error",
      error: text,
      rangeTrimmedVideoUrl: null,
      clipPreviews: [],
      autoPartsClipPreviews: [],
      aiClipPreviews: [],
      manualClipPreviews: [],
    });
  }

  // ---- session lifetime ----
  releaseSession() {
    const s = this.session;
    if (!s) return;
    releaseMediaUrl(s.sourceUrl);
    if (s.rangeTrimmedVideoUrl) releaseMediaUrl(s.rangeTrimmedVideoUrl);
    this.session = null;
  }

  freshSession(fromLoaded: boolean, range?: { clipStart: number; clipEnd: number }): Readonly<ClipSession> | null {
    const l = this.loaded;
    if (!l.sourceFile || !l.sourceUrl || !l.mediaFileId) return null;
    const start = range?.clipStart ?? 0;
    const end = range?.clipEnd ?? 0;
    this.session = {
      sourceFile: l.sourceFile,
      sourceUrl: l.sourceUrl,
      sourceDuration: l.sourceDuration ?? 0,
      mediaFileId: l.mediaFileId,
      rangeTrimmedFile: null,
      rangeTrimmedVideoUrl: null,
      rangeWords: fromLoaded ? [...l.words] : [],
      words: fromLoaded ? [...l.words] : [],
      audioEnvelope: null,
      rangeStart: start,
      rangeEnd: end,
      clipStart: start,
      clipEnd: end,
      autoPartsClips: [],
      aiClips: [],
      manualClips: [],
      clipSourceMode: this.metadata.clipSourceMode ?? "auto-parts",
      clips: [],
      activeClipIndex: this.metadata.activeClipIndex ?? 0,
      disabledCollageRegionIds: [],
      faceCache: null,
      storedAi: [],
      storedManual: [],
    };
    return this.session;
  }

  newFaceStore(): FaceSampleStore {
    const store: FaceSampleStore = new FaceSampleStore(() => {
      const samples = store.sortedSamples();
      this.reporter.faces(hasFaces(samples), hasTwoSpeakers(samples), store.sampleRevision);
    });
    this.updateSession({ faceCache: store });
    return store;
  }

  reset() {
    this.abort?.abort();
    this.stopAiPoll();
    this.releaseSession();
    this.resumeMark = false;
    this.reporter.dispose();
    this.setState({ ...initialState(), autoPartsSegmentLengthSec: this.state.autoPartsSegmentLengthSec });
    void this.persistMetadata(
      {
        sourceMediaFileId: null,
        clipStart: 0,
        clipEnd: null,
        transcribedClipStart: undefined,
        transcribedClipEnd: undefined,
        activeClipIndex: undefined,
      },
      "idle",
    );
  }

  // ---- resume ----
  plannedStart(): PlannedStart {
    return planStart(this.loaded, this.metadata, this.loaded.steps, this.loaded.resumePlan);
  }

  runResume(
    run: (start: Extract<PlannedStart, { kind: "restore" }>, signal: AbortSignal) => Promise<void>,
    force = false,
    keepSession = false,
  ) {
    const l = this.loaded;
    const range = resolveRange(this.metadata, l.steps);
    const p = l.resumePlan;
    const key = [
      this.projectId,
      this.metadata.stage,
      range.clipStart,
      range.clipEnd,
      l.words.length,
      l.mediaFileId,
      p.target,
      p.skipTranscribe,
      p.skipFaceDetect,
      p.skipSubjectAnalysis,
      p.skipToPreview,
    ].join("|");
    const changed = key !== this.resumeKey || force;
    if (changed) {
      this.resumeKey = key;
      this.resumeMark = false;
      this.rangeLocked = isRangeLocked(l.steps, range);
    }
    const start = this.plannedStart();
    if (start.kind === "idle") {
      this.setState({ stage: "idle" });
      return;
    }
    if (start.kind === "trimming") {
      if (!this.session || changed)
        this.freshSession(false, { clipStart: start.clipStart, clipEnd: start.clipEnd ?? 0 });
      this.setState({
        stage: "trimming",
        stageMessage: start.message,
        sourceFileName: l.sourceFileName,
        sourceDuration: l.sourceDuration,
        clipStart: start.clipStart,
        clipEnd: start.clipEnd,
      });
      return;
    }
    if (start.kind === "error") {
      this.setState({
        stage: "error",
        stageMessage: start.message,
        clipStart: start.clipStart,
        clipEnd: start.clipEnd,
        sourceFileName: l.sourceFileName,
        sourceDuration: l.sourceDuration,
        error: this.state.error ?? start.errorText,
      });
      return;
    }
    if (!this.session || (changed && !keepSession))
      this.freshSession(true, { clipStart: start.clipStart, clipEnd: start.clipEnd });
    if (this.resumeMark) return;
    this.resumeMark = true;
    const signal = this.newRun();
    this.newFaceStore();
    this.setState({
      stage: start.stage,
      stageMessage: start.message,
      clipSourceMode: start.clipSourceMode,
      activeClipIndex: start.activeClipIndex,
      stageProgress: 0,
      clipStart: start.clipStart,
      clipEnd: start.clipEnd,
      sourceFileName: l.sourceFileName,
      sourceDuration: l.sourceDuration,
    });
    void (async () => {
      await new Promise((r) => setTimeout(r, 0));
      try {
        await run(start, signal);
      } catch (error) {
        if (signal.aborted) return;
        await this.failPhase(RESUME_STAGES[start.resume].stepKey, error, "resume");
      } finally {
        if (signal.aborted) this.resumeMark = false;
      }
    })();
  }

  // Resumes the failed step in place: the plan is made again from the step
  // records as they are now and from the session in memory (a project whose
  // source came in on this page has none in what was loaded), so the steps
  // that finished since the project opened are not run again.
  async retryResume(run: Parameters<SessionController["runResume"]>[0]): Promise<void> {
    this.resumeMark = false;
    this.setState({ error: null });
    try {
      await this.persistMetadata({}, "uploading");
      const { steps } = await this.steps.getPipeline(this.projectId);
      const range = resolveRange(this.metadata, steps);
      const s = this.session;
      this.loaded = {
        ...this.loaded,
        ...(s && {
          sourceFile: s.sourceFile,
          sourceUrl: s.sourceUrl,
          sourceDuration: s.sourceDuration,
          sourceFileName: this.state.sourceFileName ?? this.loaded.sourceFileName,
          mediaFileId: s.mediaFileId,
          words: s.rangeWords.length ? s.rangeWords : this.loaded.words,
        }),
        steps,
        resumePlan: planResume(steps, REQUIRED_ANALYZER, range.clipEnd !== null),
      };
    } catch (error) {
      // Nothing ran: the error panel stays, with what went wrong.
      logError("resume could not start", error);
      this.setState({ stage: "error", error: failureText(error) });
      return;
    }
    this.runResume(run, true, true);
  }

  // ---- clip lists ----
  wordsPerGroup(): number {
    return this.settings.captions?.wordsPerGroup ?? 4;
  }

  showLists(activeIndex?: number) {
    const before = this.session;
    if (!before) return;
    const clips = listOfMode(before, before.clipSourceMode);
    const active = keepOrFirst(activeIndex ?? before.activeClipIndex, clips);
    this.batch(() => this.showListsOf(this.updateSession({ clips, activeClipIndex: active })!));
  }
  private showListsOf(s: Readonly<ClipSession>) {
    const active = s.activeClipIndex;
    this.setState({
      clipSourceMode: s.clipSourceMode,
      activeClipIndex: active,
      clipPreviews: previewsOf(s.clips),
      autoPartsClipPreviews: previewsOf(s.autoPartsClips),
      aiClipPreviews: previewsOf(s.aiClips),
      manualClipPreviews: previewsOf(s.manualClips),
    });
  }

  rebuildStored(stored: readonly ClipPayload[]): Clip[] {
    const s = this.session;
    if (!s || !stored.length || !s.rangeWords.length) return [];
    const L = s.rangeEnd - s.rangeStart;
    const withIndices = stored.every(
      (c) =>
        c.segments.length > 0 && c.segments.every((g) => g.wordStartIdx !== undefined && g.wordEndIdx !== undefined),
    );
    if (withIndices) {
      const built = clipsFromWordRanges(
        s.rangeWords,
        stored,
        this.wordsPerGroup(),
        L,
        undefined,
        s.audioEnvelope ?? undefined,
      );
      return built.map((c) => ({ ...c, label: stored.find((x) => x.index === c.index)?.label }) as Clip);
    }
    return stored.flatMap((c) => {
      const [clip] = clipsFromBoundaries([c.startSec, c.endSec], s.rangeWords, this.wordsPerGroup());
      return clip ? [{ ...clip, index: c.index, label: c.label } as Clip] : [];
    });
  }

  applyAiClipsAndPersist(clips: Clip[], stored: ClipPayload[], options: { persist?: boolean } = {}) {
    const s = this.session;
    if (!s) return;
    const before = s.storedAi;
    const storedAi = [...stored].sort((a, b) => a.index - b.index);
    this.batch(() => {
      this.updateSession({ aiClips: [...clips].sort((a, b) => a.index - b.index), storedAi });
      this.showLists();
    });
    if (options.persist !== false) void this.writeAiList(listChange(before, storedAi));
  }

  // Writes the user's change of the AI list without losing what an agent
  // wrote since the page last read it: the write goes through only while the
  // record still holds what the page read; otherwise the change is made
  // again on the record as it is now and written again. Writes run one after
  // another; the poll waits while one runs.
  writeAiList(change: (list: readonly ClipPayload[]) => ClipPayload[]): Promise<void> {
    this.aiWriting++;
    this.aiWriteCount++;
    const key = clipsKey(this.projectId, "ai");
    const write = this.aiWrites.then(async () => {
      let expected = this.aiPayload;
      for (let attempt = 0; attempt < AI_WRITE_TRIES; attempt++) {
        const payload = change(readStoredClips(expected));
        const answer = await this.services.records.putRecordIfUnchanged(
          CLIPS_NAMESPACE,
          key,
          this.projectId,
          expected,
          payload,
        );
        if (answer.written) {
          this.aiPayload = payload;
          return payload;
        }
        expected = answer.current;
        this.aiPayload = expected;
      }
      throw new Error("The AI clip list kept changing while it was being saved.");
    });
    this.aiWrites = write.catch(() => undefined);
    return write
      .then((written) => {
        // An agent's clips that came in meanwhile are shown with the change.
        const s = this.session;
        if (s && !sameStoredClips(written, s.storedAi)) {
          this.batch(() => {
            this.updateSession({ storedAi: written, aiClips: this.rebuildStored(written) });
            this.showLists();
          });
        }
      })
      .catch((e) => logError("AI clip save failed", e))
      .finally(() => {
        this.aiWriting--;
      });
  }

  setClipSourceMode(mode: ClipSourceMode) {
    const s = this.session;
    if (!s) return;
    this.batch(() => {
      this.updateSession({ clipSourceMode: mode });
      this.showLists();
    });
    void this.persistMetadata({ clipSourceMode: mode, activeClipIndex: this.session!.activeClipIndex }).catch((e) =>
      logError("clip mode save failed", e),
    );
    this.syncAiPoll();
  }

  syncAiPoll() {
    const inAi = this.session?.clipSourceMode === "ai" && !this.disposed;
    if (!inAi) return this.stopAiPoll();
    if (this.stopPoll) return;
    this.stopPoll = startAiPoller({
      read: () => this.services.records.getRecord(CLIPS_NAMESPACE, clipsKey(this.projectId, "ai")),
      lastStored: () => this.session?.storedAi ?? [],
      ready: () => this.aiWriting === 0 && (this.session?.rangeWords.length ?? 0) > 0,
      writes: () => this.aiWriteCount,
      apply: (stored, payload) => {
        this.aiPayload = payload;
        this.applyAiClipsAndPersist(this.rebuildStored(stored), stored, { persist: false });
      },
      onError: (e) => logError("AI clip poll failed", e),
    });
  }

  stopAiPoll() {
    this.stopPoll?.();
    this.stopPoll = null;
  }

  deleteAiClip(index: number) {
    const s = this.session;
    if (!s || !s.rangeWords.length) return;
    const stored = s.storedAi.filter((c) => c.index !== index);
    const next = activeAfterDelete(index, s.activeClipIndex, stored);
    this.applyAiClipsAndPersist(this.rebuildStored(stored), stored);
    this.setActiveClipIndex(next);
  }

  async resegmentAutoParts(length: number, options: { force?: boolean } = {}): Promise<void> {
    const target = normaliseSegmentLength(length);
    const s = this.session;
    if (!options.force && target === this.state.autoPartsSegmentLengthSec && !this.state.autoPartsResegmenting) return;
    const L = s ? s.rangeEnd - s.rangeStart : 0;
    if (!s || !s.rangeTrimmedFile || !(L > 0)) return;
    this.setState({
      autoPartsResegmenting: true,
      stageMessage: options.force ? "Resetting clips…" : "Updating clip lengths…",
    });
    if (options.force) this.updateSession({ keyframeTimestamps: undefined }, s);
    try {
      const file = s.rangeTrimmedFile;
      const known = options.force ? undefined : s.keyframeTimestamps;
      const autoPartsClips = await buildAutoParts(file, L, s.rangeWords, this.wordsPerGroup(), {
        targetLengthSec: target,
        onKeyframes: (k) => this.updateSession({ keyframeTimestamps: k }, s),
        readKeyframes: known ? async () => known : (_v, max, sig) => keyframesOf(file, max, sig),
      });
      const built = this.updateSession({ autoPartsClips }, s)!;
      await this.services.records.putRecord(
        CLIPS_NAMESPACE,
        clipsKey(this.projectId, "auto-parts"),
        this.projectId,
        storedAutoParts(autoPartsClips, built.rangeWords, built.rangeEnd - built.rangeStart),
      );
      await this.persistMetadata({ autoPartsSegmentLengthSec: target });
      const now = this.sessionSince(built);
      const active = Math.max(0, Math.min(now.activeClipIndex, autoPartsClips.length - 1));
      this.showLists(active);
      this.setState({ autoPartsSegmentLengthSec: target, stageMessage: clipCountText(autoPartsClips.length) });
    } catch (error) {
      logError("clip lengths update failed", error);
      const m = (error as Error)?.message;
      this.setState({ stageMessage: m ? `Could not update clip lengths: ${m}` : "Could not update clip lengths." });
    } finally {
      this.setState({ autoPartsResegmenting: false });
    }
  }

  deleteAutoPartsClip(index: number) {
    const s = this.session;
    if (!s || !s.autoPartsClips.length) return;
    const autoPartsClips = s.autoPartsClips.filter((c) => c.index !== index);
    this.services.records
      .putRecord(
        CLIPS_NAMESPACE,
        clipsKey(this.projectId, "auto-parts"),
        this.projectId,
        storedAutoParts(autoPartsClips, s.rangeWords, s.rangeEnd - s.rangeStart),
      )
      .catch((e) => logError("auto-parts save failed", e));
    const next = activeAfterDelete(index, s.activeClipIndex, autoPartsClips);
    this.batch(() => {
      this.updateSession({ autoPartsClips });
      this.showLists(next);
    });
    this.setActiveClipIndex(next);
  }

  // ---- manual clips ----
  manualWordRanges(): { index: number; segments: WordRange[]; label?: string }[] {
    const s = this.session;
    if (!s) return [];
    const n = s.rangeWords.length;
    return s.manualClips.flatMap((clip) => {
      const stored = findClipByIndex(s.storedManual, clip.index);
      const own = stored?.segments.map((g) => ({ wordStartIdx: g.wordStartIdx ?? -1, wordEndIdx: g.wordEndIdx ?? -1 }));
      const inside =
        own &&
        own.length > 0 &&
        own.every((r) => 0 <= r.wordStartIdx && r.wordStartIdx <= r.wordEndIdx && r.wordEndIdx < n);
      const segments = inside ? own : wordRangesOfClip(clip, s.rangeWords);
      return segments.length ? [{ index: clip.index, segments, label: stored?.label }] : [];
    });
  }

  writeManualList(list: { index: number; segments: WordRange[]; label?: string }[], preferred?: number) {
    const s = this.session;
    if (!s) return;
    const L = s.rangeEnd - s.rangeStart;
    const env = s.audioEnvelope ?? undefined;
    const stored: ClipPayload[] = [];
    for (const c of list) {
      const w = wordRangeClip(c.index, c.segments, s.rangeWords, c.label ?? "", L, undefined, env);
      if (w)
        stored.push({
          index: w.index,
          startSec: w.startSec,
          endSec: w.endSec,
          ...(c.label ? { label: c.label } : {}),
          segments: w.segments,
        });
    }
    stored.sort((a, b) => a.index - b.index);
    const built = clipsFromWordRanges(s.rangeWords, stored, this.wordsPerGroup(), L, undefined, env);
    this.services.records
      .putRecord(CLIPS_NAMESPACE, clipsKey(this.projectId, "manual"), this.projectId, stored)
      .catch((e) => logError("manual clip save failed", e));
    const active =
      preferred !== undefined && built.some((c) => c.index === preferred)
        ? preferred
        : keepOrFirst(s.activeClipIndex, built);
    this.batch(() => {
      this.updateSession({ manualClips: built, storedManual: stored });
      this.showLists(s.clipSourceMode === "manual" ? active : undefined);
    });
  }

  upsertManualClip(range: WordRange, index?: number) {
    const ordered =
      range.wordStartIdx <= range.wordEndIdx
        ? range
        : { wordStartIdx: range.wordEndIdx, wordEndIdx: range.wordStartIdx };
    const list = this.manualWordRanges();
    let target = index;
    if (target !== undefined) {
      const at = findClipByIndex(list, target);
      if (at) at.segments = [ordered];
      else list.push({ index: target, segments: [ordered] });
    } else {
      target = list.length ? Math.max(...list.map((c) => c.index)) + 1 : 0;
      list.push({ index: target, segments: [ordered] });
    }
    this.writeManualList(list, target);
  }

  deleteManualClip(index: number) {
    const s = this.session;
    if (!s) return;
    const list = this.manualWordRanges().filter((c) => c.index !== index);
    const next = activeAfterDelete(index, s.activeClipIndex, list);
    this.writeManualList(list, next);
    this.setActiveClipIndex(next);
  }

  toggleCollageRegion(regionId: string) {
    const s = this.session;
    if (!s) return;
    const ids = s.disabledCollageRegionIds.includes(regionId)
      ? s.disabledCollageRegionIds.filter((x) => x !== regionId)
      : [...s.disabledCollageRegionIds, regionId];
    this.updateSession({ disabledCollageRegionIds: ids });
    this.services.records
      .putRecord(COLLAGE_NAMESPACE, this.projectId, this.projectId, ids)
      .catch((e) => logError("collage regions save failed", e));
  }

  async readStoredLists() {
    const read = (mode: ClipSourceMode) =>
      this.services.records.getRecord(CLIPS_NAMESPACE, clipsKey(this.projectId, mode)).then(
        (payload) => {
          if (mode === "ai") this.aiPayload = payload;
          return readStoredClips(payload);
        },
        () => [] as ClipPayload[],
      );
    const [auto, ai, manual] = await Promise.all([read("auto-parts"), read("ai"), read("manual")]);
    return { auto, ai, manual };
  }

  captionGroups(clip: Clip) {
    return groupCaptionWords(clip.words, this.wordsPerGroup());
  }

  clipCountMessage(): string {
    return clipCountText(this.session?.autoPartsClips.length ?? 0);
  }

  // The page is leaving the project.
  async dispose(): Promise<void> {
    this.abort?.abort();
    this.stopAiPoll();
    this.releaseSession();
    this.reporter.dispose();
    this.disposed = true;
    try {
      await this.steps.pauseActiveSteps(this.projectId);
      await this.flushMetadata();
    } catch (e) {
      this.services.reportSaveFailure(e);
    }
  }
}
