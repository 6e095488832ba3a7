// The main flow of a clip session: save the source, choose the range, snap
// it to a keyframe, cut the range video, transcribe it, detect faces and
// subjects, build the auto-part clips and show them.
import { normaliseWordTiming, type TimedWord } from "../captions/words";
import { isCancelled } from "../jobs/jobErrors";
import { abortError } from "../jobs/nativeJobs";
import { logError, logWarn } from "../media/log";
import {
  hasNativePath,
  hasWebCodecs,
  mediaUrlFor,
  nativePathOf,
  playbackUrlFor,
  releaseMediaUrl,
} from "../media/mediaSource";
import {
  ANALYZER_VERSION,
  MODEL_ID,
  buildSmartCropAnalysis,
  isReusableAnalysis,
  renderSchemaOf,
} from "../reframe/analysis";
import { type OlderAnalysis, toRenderSchema } from "../reframe/framing";
import { OUTPUT_FORMATS, aspectRatioOf } from "../session/formats";
import { autoPartsFromClips, buildAutoParts, clipsFromBoundaries } from "../session/clips";
import { normaliseSegmentLength } from "../session/record";
import { loadGlobalSettings } from "../session/settings";
import { FACE_DETECTOR_VERSION, analyzeSubjects, faceSnapshot, ingestStoredFaces } from "./analysis";
import { NoTranscribableAudioError, extractTranscriptionAudio, hasAudioTrack, prepareNativeAudio } from "./audio";
import { CLIPS_NAMESPACE, COLLAGE_NAMESPACE, clipCountText, clipsKey } from "./clipModes";
import type { SessionController } from "./controller";
import { keyframesOf } from "./keyframes";
import { FACE_DETECTIONS, SMART_CROP_ANALYSIS, TRANSCRIBE_AUDIO, dataLabel } from "../shared/project-files";
import { previewsOf } from "./state";
import { storedAutoParts } from "./clipStore";
import type { PlannedStart } from "./steps";
import type { Engine, TranscriptionProgress } from "./transcription";

// What the steps reach of the session's controller, and nothing more: the
// session and the screens' state (read, patch, batch), the services and
// step records they call, the reporter of their progress, and the run they
// belong to.
export type SessionPort = Pick<
  SessionController,
  // the session and the screens' state
  | "session"
  | "sessionSince"
  | "updateSession"
  | "setState"
  | "rangeLocked"
  | "metadata"
  | "loaded"
  | "persistMetadata"
  // what the steps call
  | "projectId"
  | "services"
  | "steps"
  | "reporter"
  // the run and what it keeps
  | "newRun"
  | "releaseSession"
  | "newFaceStore"
  | "failPhase"
  | "wordsPerGroup"
  | "readStoredLists"
  | "rebuildStored"
  | "showLists"
  | "syncAiPoll"
>;

// The session's steps as one object over its port: the screens start a
// source, a range or a resume through it.
export class SessionPipeline {
  constructor(private readonly port: SessionPort) {}

  readonly selectFile = (file: File): Promise<void> => selectFile(this.port, file);
  readonly confirmRange = (start: number, end: number): Promise<void> => confirmRange(this.port, start, end);
  readonly runResume = (start: Extract<PlannedStart, { kind: "restore" }>, signal: AbortSignal): Promise<void> =>
    runResume(this.port, start, signal);
}

export const RANGE_WORDS_NAMESPACE = "trovel-range-words";

export const newRunId = () => `${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;

const check = (signal: AbortSignal) => {
  if (signal.aborted) throw abortError();
};

export interface PreviewOptions {
  projectId: string;
  mediaFileId: string;
  skipFaceDetect?: boolean;
  skipSubjectAnalysis?: boolean;
  skipTrim?: boolean;
}

// ---- transcription progress on screen ----

export function engineLabel(engine: Engine, groqModel?: string): string {
  if (engine === "whisper") return "Whisper Turbo local";
  if (engine === "groq") return groqModel === "whisper-large-v3" ? "Groq Whisper Large v3" : "Groq Whisper Turbo";
  if (engine === "openrouter") return "OpenRouter Whisper";
  return "Parakeet local";
}

export interface ProgressView {
  progress: number;
  detail: string;
  detailValue: number | null;
  message: string;
}

export function transcriptionView(p: TranscriptionProgress, label: string): ProgressView {
  const r = p.ratio ?? 0;
  const i = (p.chunkIndex ?? 0) + 1;
  const n = p.chunkCount ?? 0;
  const chunked = (text: string) => (n > 1 ? `${text}, chunk ${i}/${n}` : text);
  const provider =
    p.provider === "directml" ? "GPU (DirectML)" : p.provider === "cpu" ? "CPU fallback" : "speech model";
  switch (p.phase) {
    case "isolating_vocals": {
      const writing = r >= 0.995;
      return {
        progress: 0.3 + r * 0.075,
        detail: writing ? "Writing vocals" : "Isolating vocals",
        detailValue: r,
        message: writing ? "Writing vocals…" : "Isolating vocals…",
      };
    }
    case "compressing_audio":
      return {
        progress: 0.45 + r * 0.044,
        detail: chunked("Compressing audio"),
        detailValue: r,
        message: "Compressing audio for cloud upload…",
      };
    case "reading_audio":
      return {
        progress: 0.45 + r * 0.0275,
        detail: "Reading prepared audio",
        detailValue: r,
        message: "Preparing cloud upload…",
      };
    case "uploading":
      if (r <= 0)
        return {
          progress: 0.494,
          detail: "Preparing cloud upload",
          detailValue: null,
          message: "Preparing cloud upload…",
        };
      return {
        progress: 0.45 + 0.55 * (0.08 + 0.32 * r),
        detail: chunked("Uploading audio"),
        detailValue: r,
        message: "Uploading audio to cloud…",
      };
    case "waiting":
      return {
        progress: 0.45 + 0.55 * (0.4 + 0.6 * r),
        detail: chunked("Waiting for transcription"),
        detailValue: r,
        message: `Transcribing with ${label}…`,
      };
    case "loading":
      if (r >= 1)
        return {
          progress: 0.45,
          detail: `Transcribing with ${provider}`,
          detailValue: null,
          message: `Transcribing with ${provider}…`,
        };
      return { progress: 0.3, detail: `Loading ${provider}`, detailValue: null, message: `Loading ${provider}…` };
    case "releasing":
      return { progress: 1, detail: "Releasing speech model", detailValue: null, message: "Releasing speech model…" };
    default:
      return {
        progress: 0.45 + 0.55 * r,
        detail: n > 0 ? `Transcribing with ${provider}, chunk ${i}/${n}` : `Transcribing with ${provider}`,
        detailValue: r,
        message: n > 0 ? `Transcribing (${provider}, chunk ${i}/${n})…` : `Transcribing with ${provider}…`,
      };
  }
}

// ---- choosing a source ----

async function selectFile(ctl: SessionPort, file: File): Promise<void> {
  if (!hasWebCodecs()) {
    ctl.setState({
      stage: "error",
      error: "Your browser does not support in-browser video encoding. Try the latest Chrome, Edge, or Opera.",
    });
    return;
  }
  const signal = ctl.newRun();
  ctl.releaseSession();
  // A new source has no range yet: its range is chosen in the picker.
  ctl.rangeLocked = false;
  ctl.setState({ stage: "uploading", stageMessage: "Saving video to your project…", stageProgress: 0, error: null });
  try {
    const added = await ctl.services.projects.addSourceVideo({ id: ctl.projectId }, file, {
      onProgress: (p) => ctl.reporter.stageProgress(p),
    });
    check(signal);
    const sourceUrl = hasNativePath(file) ? await playbackUrlFor(file) : await mediaUrlFor(file);
    ctl.session = {
      sourceFile: file,
      sourceUrl,
      sourceDuration: added.duration,
      mediaFileId: added.mediaFileId,
      rangeTrimmedFile: null,
      rangeTrimmedVideoUrl: null,
      rangeWords: [],
      words: [],
      audioEnvelope: null,
      rangeStart: 0,
      rangeEnd: 0,
      clipStart: 0,
      clipEnd: 0,
      autoPartsClips: [],
      aiClips: [],
      manualClips: [],
      clipSourceMode: "auto-parts",
      clips: [],
      activeClipIndex: 0,
      disabledCollageRegionIds: [],
      faceCache: null,
      storedAi: [],
      storedManual: [],
    };
    await ctl.persistMetadata(
      {
        sourceMediaFileId: added.mediaFileId,
        clipStart: 0,
        clipEnd: null,
        transcribedClipStart: undefined,
        transcribedClipEnd: undefined,
        activeClipIndex: undefined,
      },
      "trimming",
    );
    ctl.reporter.flush();
    ctl.setState({
      stage: "trimming",
      stageMessage: "Choose your source range",
      sourceDuration: added.duration,
      sourceFileName: file.name,
      stageProgress: null,
    });
  } catch (error) {
    if (isCancelled(error)) return;
    ctl.releaseSession();
    ctl.setState({ stage: "error", error: (error as Error)?.message || "Could not save this video to your project." });
  }
}

// ---- confirming a range ----

async function confirmRange(ctl: SessionPort, start: number, end: number): Promise<void> {
  const s = ctl.session;
  if (!s) return;
  const runId = newRunId();
  const signal = ctl.newRun();
  if (s.rangeTrimmedVideoUrl) releaseMediaUrl(s.rangeTrimmedVideoUrl);
  ctl.updateSession({
    autoPartsClips: [],
    aiClips: [],
    manualClips: [],
    storedManual: [],
    clips: [],
    rangeWords: [],
    words: [],
  });
  ctl.services.records
    .putRecord(RANGE_WORDS_NAMESPACE, ctl.projectId, ctl.projectId, [])
    .catch((e) => logError("range words reset failed", e));
  ctl.setState({
    stage: "uploading",
    stageMessage: "Preparing your clips…",
    renderProgress: {},
    renderSignatures: {},
    rangeTrimmedVideoUrl: null,
    clipPreviews: [],
    autoPartsClipPreviews: [],
    aiClipPreviews: [],
    manualClipPreviews: [],
    rangeWords: [],
    activeClipIndex: 0,
    error: null,
    clipStart: start,
    clipEnd: end,
    hasDetectedFaces: null,
    hasTwoSpeakers: null,
    faceAnalysisProgress: null,
    analysisEtaSeconds: null,
    stageProgress: 0,
  });
  ctl.newFaceStore();
  let snapped: number;
  try {
    const path = nativePathOf(s.sourceFile);
    snapped = path ? await ctl.services.data.snapToKeyframe(path, start) : start;
    check(signal);
    ctl.reporter.stageProgress(0.1);
    const now = ctl.sessionSince(s);
    const moved = snapped !== now.rangeStart || end !== now.rangeEnd;
    ctl.updateSession(
      {
        ...(moved ? { audioEnvelope: null, rangeTrimmedFile: null, rangeTrimmedVideoUrl: null } : {}),
        rangeStart: snapped,
        rangeEnd: end,
      },
      s,
    );
    await ctl.persistMetadata({ clipStart: snapped, clipEnd: end }, "uploading");
    await ctl.steps.completeStep(ctl.projectId, "confirm_range", { clipStart: snapped, clipEnd: end });
    // The range is now part of the project: a later step that fails offers
    // to resume from it rather than to choose it again.
    ctl.rangeLocked = true;
  } catch (error) {
    if (signal.aborted) return;
    await ctl.failPhase("confirm_range", error, runId);
    return;
  }
  await resumeFromTranscribe(ctl, snapped, end, runId, signal, {
    projectId: ctl.projectId,
    mediaFileId: s.mediaFileId,
  });
}

// ---- transcription ----

async function cutRange(ctl: SessionPort, start: number, end: number, signal: AbortSignal) {
  const s = ctl.session!;
  const path = nativePathOf(s.sourceFile);
  if (!path) throw new Error("Local transcription audio extraction requires the desktop app.");
  ctl.reporter.stageProgress(0.1);
  const trimmed = await ctl.services.data.extractToProjectData(ctl.projectId, path, start, end);
  check(signal);
  ctl.reporter.stageProgress(1);
  ctl.updateSession({ rangeTrimmedFile: trimmed.file, rangeTrimmedVideoUrl: trimmed.videoUrl }, s);
}

async function transcribeRange(
  ctl: SessionPort,
  start: number,
  end: number,
  signal: AbortSignal,
  trimUnchanged: boolean,
  resuming: boolean,
): Promise<readonly TimedWord[]> {
  const s = ctl.session!;
  const L = end - start;
  if (trimUnchanged && (s.rangeWords.length || s.words.length)) return s.rangeWords.length ? s.rangeWords : s.words;
  const t = loadGlobalSettings().transcription;
  const engine = (t.engine ?? "parakeet") as Engine;
  const isolateVocals = t.isolateVocals === "on";
  const options = { engine, isolateVocals, clipStartSec: start, clipEndSec: end, groqModel: t.groqModel };
  try {
    const stored = await ctl.services.transcription.getTranscription(s.mediaFileId, options);
    return toRangeWords(stored.words, L);
  } catch {
    // Nothing stored for this range and engine.
  }
  const label = engineLabel(engine, t.groqModel);
  // A resumed run keeps saying so until the engine reports its own progress.
  const resumeText = resuming ? "Resuming transcription…" : null;
  ctl.reporter.stage("transcribing", resumeText ?? `Transcribing speech (${label})…`);
  ctl.reporter.stageProgress(0);
  ctl.reporter.stageDetail("Preparing audio", 0);
  const audioFile = s.rangeTrimmedFile ?? s.sourceFile;
  if (!(await hasAudioTrack(audioFile))) {
    ctl.updateSession({ audioEnvelope: null }, s);
    ctl.reporter.stageProgress(1);
    ctl.reporter.stageDetail(null, null);
    return [];
  }
  let audioPath: string;
  // A range video with a native path is decoded (and its voice separated,
  // when asked) by the native preparation job: the page decodes no
  // compressed audio then (the desktop web view crashes reading decoded AAC).
  const nativeRange = s.rangeTrimmedFile ? nativePathOf(s.rangeTrimmedFile) : null;
  const vocalsIsolated = isolateVocals && nativeRange !== null;
  try {
    const [from, to] = s.rangeTrimmedFile ? [0, L] : [start, end];
    const extracted =
      nativeRange !== null
        ? await prepareNativeAudio(nativeRange, {
            isolate: isolateVocals,
            signal,
            onProgress: (payload) => {
              const p = payload as TranscriptionProgress;
              const r = Math.min(1, Math.max(0, p.ratio ?? 0));
              const view = transcriptionView(p, label);
              ctl.reporter.stageProgress(0.3 * r);
              ctl.reporter.stageDetail(view.detail, r);
            },
          })
        : await extractTranscriptionAudio(
            audioFile,
            from,
            to,
            (bytes) => ctl.services.data.writeBytes(ctl.projectId, TRANSCRIBE_AUDIO, bytes),
            {
              signal,
              onProgress: (p) => {
                if (p === null) return;
                ctl.reporter.stageProgress(0.3 * p);
                ctl.reporter.stageDetail("Preparing audio", p);
              },
            },
          );
    audioPath = extracted.audioPath;
    if (ctl.sessionSince(s).audioEnvelope == null) ctl.updateSession({ audioEnvelope: extracted.audioEnvelope }, s);
  } catch (error) {
    if (error instanceof NoTranscribableAudioError) {
      ctl.reporter.stageProgress(1);
      ctl.reporter.stageDetail(null, null);
      return [];
    }
    if (!isCancelled(error)) ctl.updateSession({ audioEnvelope: null }, s);
    throw error;
  }
  ctl.reporter.stageProgress(0.3);
  const cloud = engine === "groq" || engine === "openrouter";
  ctl.reporter.stageDetail(cloud ? "Preparing cloud transcription" : "Loading speech model", null);
  ctl.reporter.stage(
    "transcribing",
    resumeText ?? (cloud ? "Preparing cloud transcription…" : "Loading speech model…"),
  );
  let lastMessage = "";
  const transcript = await ctl.services.transcription.transcribe(audioPath, s.mediaFileId, ctl.projectId, {
    ...options,
    vocalsIsolated,
    signal,
    onProgress: (p) => {
      const view = transcriptionView(p, label);
      ctl.reporter.stageProgress(view.progress);
      ctl.reporter.stageDetail(view.detail, view.detailValue);
      if (view.message !== lastMessage) {
        lastMessage = view.message;
        ctl.reporter.stage("transcribing", view.message);
      }
    },
  });
  check(signal);
  ctl.reporter.stageProgress(1);
  ctl.reporter.stageDetail(null, null);
  return toRangeWords(transcript.words, L);
}

function toRangeWords(words: readonly { text: string; startTime: number; endTime: number }[], L: number): TimedWord[] {
  return normaliseWordTiming({ words: words.map((w) => ({ text: w.text, start: w.startTime, end: w.endTime })) }, L);
}

async function resumeFromTranscribe(
  ctl: SessionPort,
  start: number,
  end: number,
  runId: string,
  signal: AbortSignal,
  options: PreviewOptions,
): Promise<void> {
  const s = ctl.session;
  if (!s) return;
  let words: readonly TimedWord[];
  try {
    await ctl.steps.activateStep(ctl.projectId, "transcribe");
    if (hasNativePath(s.sourceFile) && !ctl.sessionSince(s).rangeTrimmedFile) await cutRange(ctl, start, end, signal);
    check(signal);
    const trimUnchanged = ctl.metadata.transcribedClipStart === start && ctl.metadata.transcribedClipEnd === end;
    words = await transcribeRange(ctl, start, end, signal, trimUnchanged, runId === "resume");
    check(signal);
    ctl.updateSession({ rangeWords: words, words }, s);
    ctl.services.records
      .putRecord(RANGE_WORDS_NAMESPACE, ctl.projectId, ctl.projectId, words)
      .catch((e) => logError("range words save failed", e));
    await ctl.steps.completeStep(ctl.projectId, "transcribe", { wordCount: words.length });
  } catch (error) {
    if (signal.aborted || isCancelled(error)) return;
    await ctl.failPhase("transcribe", error, runId);
    return;
  }
  try {
    ctl.rangeLocked = true;
    await ctl.persistMetadata(
      { clipStart: start, clipEnd: end, transcribedClipStart: start, transcribedClipEnd: end },
      "analyzing-faces",
    );
    await preparePreviewFromRange(ctl, start, end, words, signal, options);
  } catch (error) {
    if (signal.aborted || isCancelled(error)) return;
    await ctl.failPhase("analyze_faces", error, runId);
  }
}

// ---- preview ----

function coversRange(saved: readonly { startSec: number; endSec: number }[], L: number): boolean {
  if (!saved.length) return false;
  const sorted = [...saved].sort((a, b) => a.startSec - b.startSec);
  if (sorted[0].startSec > 0.05 || Math.abs(sorted[sorted.length - 1].endSec - L) > 0.1) return false;
  return sorted.every((c, i) => i === 0 || Math.abs(c.startSec - sorted[i - 1].endSec) <= 0.05);
}

async function restoreTrimmed(ctl: SessionPort, start: number, end: number, signal: AbortSignal, mayskip: boolean) {
  const s = ctl.session!;
  ctl.reporter.stage("uploading", mayskip ? "Restoring trimmed video from project data…" : "Trimming clip…");
  ctl.reporter.stageProgress(0);
  if (s.rangeTrimmedFile) return;
  if (mayskip) {
    const found = await ctl.services.data.loadTrimmedClip(ctl.projectId, start, end);
    check(signal);
    if (found) {
      ctl.updateSession({ rangeTrimmedFile: found.file, rangeTrimmedVideoUrl: found.videoUrl }, s);
      return;
    }
    logWarn("trimmed clip missing or stale, cutting it again");
    ctl.reporter.stage("uploading", "Rebuilding clip…");
  }
  await cutRange(ctl, start, end, signal);
}

async function preparePreviewFromRange(
  ctl: SessionPort,
  start: number,
  end: number,
  words: readonly TimedWord[],
  signal: AbortSignal,
  options: PreviewOptions,
): Promise<void> {
  const s = ctl.session!;
  const L = end - start;
  const perGroup = ctl.wordsPerGroup();
  const target = normaliseSegmentLength(ctl.metadata.autoPartsSegmentLengthSec);
  const [lists, collage] = await Promise.all([
    ctl.readStoredLists(),
    ctl.services.records.getRecord(COLLAGE_NAMESPACE, ctl.projectId).catch(() => null),
  ]);
  ctl.updateSession(
    {
      disabledCollageRegionIds: Array.isArray(collage) ? collage.filter((x): x is string => typeof x === "string") : [],
      storedAi: lists.ai,
      storedManual: lists.manual,
      rangeStart: start,
      rangeEnd: end,
      rangeWords: words,
      words,
    },
    s,
  );
  let saved = lists.auto;
  if (saved.length) {
    const repaired = autoPartsFromClips(L, saved, target);
    const asClips = repaired.slice(1).map((e, i) => ({ index: i, startSec: repaired[i], endSec: e }));
    const changed =
      asClips.length !== saved.length ||
      asClips.some(
        (c, i) => Math.abs(c.startSec - saved[i].startSec) > 0.05 || Math.abs(c.endSec - saved[i].endSec) > 0.05,
      );
    if (changed) {
      saved = storedAutoParts(clipsFromBoundaries(repaired, words, perGroup));
      ctl.services.records
        .putRecord(CLIPS_NAMESPACE, clipsKey(ctl.projectId, "auto-parts"), ctl.projectId, saved)
        .catch((e) => logError("auto-parts repair save failed", e));
    }
  }
  if (words.length)
    ctl.services.records
      .putRecord(RANGE_WORDS_NAMESPACE, ctl.projectId, ctl.projectId, words)
      .catch((e) => logError("range words save failed", e));
  let mode = ctl.sessionSince(s).clipSourceMode ?? ctl.metadata.clipSourceMode ?? "auto-parts";
  if (mode === "manual" && !lists.manual.length) mode = "auto-parts";
  ctl.updateSession({ clipSourceMode: mode }, s);

  const fast = saved.length > 0 && options.skipTrim === true && coversRange(saved, L);
  let skipFaces = options.skipFaceDetect === true;
  let skipSubjects = options.skipSubjectAnalysis === true;
  if (fast) {
    await restoreTrimmed(ctl, start, end, signal, true);
    ctl.reporter.stage("uploading", "Rebuilding clips from saved boundaries…");
    ctl.updateSession(
      { autoPartsClips: clipsFromBoundaries([saved[0].startSec, ...saved.map((c) => c.endSec)], words, perGroup) },
      s,
    );
    skipFaces = options.skipFaceDetect ?? true;
    skipSubjects = options.skipSubjectAnalysis ?? true;
  } else {
    await restoreTrimmed(ctl, start, end, signal, options.skipTrim === true);
    check(signal);
    ctl.reporter.stage("uploading", "Scanning video keyframes for clip boundaries…");
    const trimmed = ctl.sessionSince(s).rangeTrimmedFile;
    const autoPartsClips = await buildAutoParts(trimmed, L, words, perGroup, {
      targetLengthSec: target,
      signal,
      onKeyframes: (k) => ctl.updateSession({ keyframeTimestamps: k }, s),
      readKeyframes: (_v, max, sig) => keyframesOf(trimmed!, max, sig),
    });
    ctl.updateSession({ autoPartsClips }, s);
  }
  check(signal);
  ctl.updateSession({ clipStart: start, clipEnd: end, activeClipIndex: 0 }, s);

  const kept = await faceStep(ctl, 0, L, signal, skipFaces, skipSubjects, options);
  check(signal);
  await subjectStep(ctl, 0, L, signal, skipSubjects, kept);
  check(signal);

  const built = ctl.sessionSince(s);
  ctl.services.records
    .putRecord(
      CLIPS_NAMESPACE,
      clipsKey(ctl.projectId, "auto-parts"),
      ctl.projectId,
      storedAutoParts(built.autoPartsClips, words, L),
    )
    .catch((e) => logError("auto-parts save failed", e));
  ctl.updateSession(
    { aiClips: ctl.rebuildStored(built.storedAi), manualClips: ctl.rebuildStored(built.storedManual) },
    s,
  );
  const savedActive = ctl.metadata.activeClipIndex ?? 0;
  await ctl.persistMetadata(
    {
      clipStart: start,
      clipEnd: end,
      transcribedClipStart: start,
      transcribedClipEnd: end,
      autoPartsSegmentLengthSec: target,
      activeClipIndex: savedActive,
    },
    "preview",
  );
  const ready = ctl.sessionSince(s);
  ctl.reporter.stage("preview", clipCountText(ready.autoPartsClips.length));
  ctl.showLists(savedActive);
  ctl.setState({
    rangeTrimmedVideoUrl: ready.rangeTrimmedVideoUrl,
    clipDuration: L,
    clipStart: start,
    clipEnd: end,
    faceAnalysisProgress: null,
    analysisEtaSeconds: null,
    rangeWords: words,
    autoPartsSegmentLengthSec: target,
    autoPartsClipPreviews: previewsOf(ready.autoPartsClips),
  });
  ctl.syncAiPoll();
}

interface KeptSubjects {
  subjectSamples: unknown[];
  sceneCuts: number[];
  trackerVersion?: string;
  frameRate?: number;
  degradedReason?: string;
}

async function faceStep(
  ctl: SessionPort,
  start: number,
  end: number,
  signal: AbortSignal,
  skip: boolean,
  skipSubjects: boolean,
  options: PreviewOptions,
): Promise<KeptSubjects | null> {
  const s = ctl.session!;
  const store = s.faceCache ?? ctl.newFaceStore();
  let restored = false;
  ctl.reporter.stage("analyzing-faces");
  if (skip) {
    ctl.reporter.stage("analyzing-faces", "Restoring face analysis from disk…");
    ctl.reporter.faceProgress(0);
    ctl.reporter.stageDetail("Restoring face analysis", 0);
    const stored = (await ctl.services.data.readJson(ctl.projectId, FACE_DETECTIONS)) as Record<string, unknown> | null;
    const near = (a: unknown, b: number) => typeof a === "number" && Math.abs(a - b) < 0.05;
    if (
      stored &&
      stored.engine !== "wasm" &&
      stored.detectorVersion === FACE_DETECTOR_VERSION &&
      Array.isArray(stored.samples) &&
      stored.samples.length > 0 &&
      near(stored.clipStart, start) &&
      near(stored.clipEnd, end)
    ) {
      restored = ingestStoredFaces(store, stored);
      ctl.reporter.stageDetail("Restoring face analysis", 1);
    } else {
      logWarn("stored face analysis unusable, detecting again");
    }
  }
  if (restored && skipSubjects) return null;
  if (!restored) {
    ctl.reporter.stage("analyzing-faces", "Detecting faces…");
    await ctl.steps.activateStep(ctl.projectId, "analyze_faces", { progress: 0 });
    ctl.reporter.faceProgress(0);
  } else ctl.reporter.stage("analyzing-faces", "Analyzing motion and important subjects…");
  ctl.reporter.stageDetail("Initializing vision", null);
  const path = nativePathOf(s.rangeTrimmedFile) ?? nativePathOf(s.sourceFile);
  const detailOf: Record<string, string> = {
    initializing: "Initializing vision",
    decoding: "Decoding video",
    draining: "Finishing detections",
  };
  let detail = "Initializing vision";
  const result = await analyzeSubjects(store, {
    nativeSource: path ? { filePath: path, startTime: start, endTime: end } : undefined,
    signal,
    ingestFaces: !restored,
    onProgress: (p) => {
      if (!restored) ctl.reporter.faceProgress(p);
      ctl.reporter.stageDetail(detail, p);
    },
    onEta: (e) => ctl.reporter.eta(e),
    onNativePhase: (phase) => {
      if (phase === "winml") return;
      detail = detailOf[phase] ?? "Detecting faces & tracking action";
      ctl.reporter.stageDetail(detail, phase === "initializing" ? null : 0);
    },
    onPhase: (text) => ctl.reporter.stage("analyzing-faces", text),
  });
  check(signal);
  if (!restored) {
    const snapshot = faceSnapshot(store, start, end);
    await ctl.services.data.writeText(ctl.projectId, FACE_DETECTIONS, JSON.stringify(snapshot));
    const localDataPath = dataLabel(ctl.projectId, FACE_DETECTIONS);
    await ctl.steps.upsertFaceAnalysis(ctl.projectId, {
      mediaFileId: options.mediaFileId,
      clipStart: start,
      clipEnd: end,
      detectorVersion: FACE_DETECTOR_VERSION,
      sampleCount: snapshot.samples.length,
      localDataPath,
      status: "completed",
    });
    await ctl.steps.completeStep(ctl.projectId, "analyze_faces", {
      sampleCount: snapshot.samples.length,
      detectorVersion: FACE_DETECTOR_VERSION,
    });
  }
  if (skipSubjects) {
    ctl.reporter.stageDetail(null, null);
    return null;
  }
  return {
    subjectSamples: result.subjectSamples,
    sceneCuts: result.sceneCutTimestamps ?? [],
    trackerVersion: result.trackerVersion,
    frameRate: typeof result.frameRate === "number" ? result.frameRate : undefined,
    degradedReason: typeof result.degradedReason === "string" ? result.degradedReason : undefined,
  };
}

async function subjectStep(
  ctl: SessionPort,
  start: number,
  end: number,
  signal: AbortSignal,
  skip: boolean,
  kept: KeptSubjects | null,
): Promise<void> {
  const s = ctl.session!;
  ctl.reporter.stage("analyzing-subjects", "Restoring smart crop analysis…");
  ctl.reporter.subjectProgress(0);
  if (skip || !kept) {
    ctl.reporter.stageDetail("Restoring smart crop analysis", 0);
    const stored = (await ctl.services.data.readJson(ctl.projectId, SMART_CROP_ANALYSIS)) as Record<
      string,
      unknown
    > | null;
    const near = (a: unknown, b: number) => typeof a === "number" && Math.abs(a - b) < 0.05;
    const tracks =
      stored && typeof stored.layoutTracks === "object" && stored.layoutTracks
        ? Object.values(stored.layoutTracks as Record<string, { samples?: unknown[] }>)
        : [];
    if (
      stored &&
      stored.engine !== "wasm" &&
      isReusableAnalysis(stored, start, end) &&
      stored.cameraSmoothing === "smooth" &&
      tracks.some((t) => (t.samples?.length ?? 0) > 0) &&
      near(stored.clipStart, start) &&
      near(stored.clipEnd, end)
    ) {
      // The same render form as an analysis built in this session.
      ctl.updateSession({ smartCropAnalysis: toRenderSchema(stored as OlderAnalysis) }, s);
      ctl.reporter.subjectProgress(1);
      await ctl.steps.completeStep(ctl.projectId, "preview_ready");
      ctl.reporter.stageDetail(null, null);
      return;
    }
    if (!kept) {
      // Faces came from disk and the stored reframing is unusable: nothing
      // to build from without running the vision job again.
      logWarn("stored smart crop analysis unusable");
    }
  }
  await ctl.steps.activateStep(ctl.projectId, "analyze_subjects", { progress: 0 });
  ctl.reporter.stage("analyzing-subjects", "Building AutoFlip reframe track…");
  ctl.reporter.stageDetail("Building AutoFlip reframe track", 0);
  const faces = s.faceCache?.sortedSamples() ?? [];
  type Detection = Parameters<typeof buildSmartCropAnalysis>[0]["detections"][number];
  let detections = (kept?.subjectSamples ?? []) as Detection[];
  if (!detections.length && faces.length) {
    detections = faces.map((f) => {
      const w = f.frameW || 1920;
      const h = f.frameH || 1080;
      const c = (v: number) => Math.min(1, Math.max(0, v));
      return {
        time: f.time,
        detections: f.faces.map((b) => ({
          label: "person",
          box: { x: c(b.x / w), y: c(b.y / h), width: c(b.width / w), height: c(b.height / h) },
          score: 0.9,
          detectorSource: "pose" as const,
        })),
        autoflipFaces: [],
        poseSubjects: [],
      };
    }) as Detection[];
  }
  const degradedReason = kept?.degradedReason;
  if (!detections.length) {
    await ctl.steps.completeStep(ctl.projectId, "analyze_subjects", {
      analyzerVersion: ANALYZER_VERSION,
      modelId: null,
      sampleCount: 0,
      localDataPath: null,
      degradedReason: degradedReason ?? "WinML subject analysis did not return detections.",
    });
    await ctl.steps.completeStep(ctl.projectId, "preview_ready");
    ctl.reporter.subjectProgress(1);
    ctl.reporter.stageDetail(null, null);
    return;
  }
  ctl.reporter.subjectProgress(0.95);
  await new Promise((r) => setTimeout(r, 0));
  check(signal);
  const targets: Record<string, number> = {};
  for (const f of OUTPUT_FORMATS) targets[f.aspectId] = aspectRatioOf(f.aspectId);
  const analysis = buildSmartCropAnalysis({
    clipStart: start,
    clipEnd: end,
    detections,
    faces,
    sceneCuts: kept?.sceneCuts ?? [],
    targetAspectRatios: targets,
    sourceFrameRate: kept?.frameRate,
    trackerVersion: kept?.trackerVersion,
    frameWidth: faces[0]?.frameW || 1920,
    frameHeight: faces[0]?.frameH || 1080,
    degradedReason,
  });
  const stored = { ...analysis, engine: "winml" };
  ctl.updateSession({ smartCropAnalysis: renderSchemaOf(analysis) }, s);
  await ctl.services.data.writeText(ctl.projectId, SMART_CROP_ANALYSIS, JSON.stringify(stored));
  await ctl.steps.completeStep(ctl.projectId, "analyze_subjects", {
    analyzerVersion: analysis.analyzerVersion,
    modelId: MODEL_ID,
    sampleCount: detections.length,
    localDataPath: dataLabel(ctl.projectId, SMART_CROP_ANALYSIS),
    degradedReason: degradedReason ?? null,
  });
  await ctl.steps.completeStep(ctl.projectId, "preview_ready");
  ctl.reporter.subjectProgress(1);
  ctl.reporter.stageDetail("Building AutoFlip reframe track", 1);
  ctl.reporter.stageDetail(null, null);
}

// ---- resume ----

async function runResume(
  ctl: SessionPort,
  start: Extract<PlannedStart, { kind: "restore" }>,
  signal: AbortSignal,
): Promise<void> {
  const s = ctl.session;
  if (!s) return;
  const plan = ctl.loaded.resumePlan;
  const options: PreviewOptions = {
    projectId: ctl.projectId,
    mediaFileId: s.mediaFileId,
    skipFaceDetect: plan.skipFaceDetect,
    skipSubjectAnalysis: plan.skipSubjectAnalysis,
    skipTrim: true,
  };
  if (start.withTranscription) {
    ctl.updateSession({ rangeStart: start.clipStart, rangeEnd: start.clipEnd }, s);
    await resumeFromTranscribe(ctl, start.clipStart, start.clipEnd, "resume", signal, options);
    return;
  }
  await preparePreviewFromRange(ctl, start.clipStart, start.clipEnd, s.rangeWords, signal, options);
}
