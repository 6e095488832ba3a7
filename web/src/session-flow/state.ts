// What the session screens render, and the in-memory session of one project.
import type { TimedWord } from "../captions/words";
import type { Clip, LoudnessEnvelope } from "../session/clips";
import type { ClipSourceMode, SessionStage } from "../session/record";
import type { FaceSampleStore } from "./analysis";
import type { ClipPayload } from "./clipModes";

export interface ClipPreview {
  clip: Clip;
  renderStatus: "idle" | "queued" | "rendering" | "done" | "error";
  renderProgress: number | null;
  results: unknown[];
}

export interface SessionState {
  stage: SessionStage;
  stageMessage: string;
  renderProgress: Record<string, number | null>;
  renderSignatures: Record<string, string>;
  rangeTrimmedVideoUrl: string | null;
  clipPreviews: ClipPreview[];
  autoPartsClipPreviews: ClipPreview[];
  aiClipPreviews: ClipPreview[];
  manualClipPreviews: ClipPreview[];
  clipSourceMode: ClipSourceMode;
  activeClipIndex: number;
  error: string | null;
  clipDuration: number | null;
  sourceFileName: string | null;
  sourceDuration: number | null;
  clipStart: number;
  clipEnd: number | null;
  hasDetectedFaces: boolean | null;
  hasTwoSpeakers: boolean | null;
  faceSampleRevision: number;
  rangeWords: readonly TimedWord[];
  faceAnalysisProgress: number | null;
  subjectAnalysisProgress: number | null;
  analysisEtaSeconds: number | null;
  stageProgress: number | null;
  stageDetailLabel: string | null;
  stageDetailProgress: number | null;
  autoPartsSegmentLengthSec: number;
  autoPartsResegmenting: boolean;
}

export function initialState(): SessionState {
  return {
    stage: "idle",
    stageMessage: "",
    renderProgress: {},
    renderSignatures: {},
    rangeTrimmedVideoUrl: null,
    clipPreviews: [],
    autoPartsClipPreviews: [],
    aiClipPreviews: [],
    manualClipPreviews: [],
    clipSourceMode: "auto-parts",
    activeClipIndex: 0,
    error: null,
    clipDuration: null,
    sourceFileName: null,
    sourceDuration: null,
    clipStart: 0,
    clipEnd: null,
    hasDetectedFaces: null,
    hasTwoSpeakers: null,
    faceSampleRevision: 0,
    rangeWords: [],
    faceAnalysisProgress: null,
    subjectAnalysisProgress: null,
    analysisEtaSeconds: null,
    stageProgress: null,
    stageDetailLabel: null,
    stageDetailProgress: null,
    autoPartsSegmentLengthSec: 60,
    autoPartsResegmenting: false,
  };
}

// Read-only all the way down: what a step read of the session cannot be
// changed in place (an array pushed or sorted, a clip's time set), so every
// change goes through `updateSession` and the screens see it. Files, blobs
// and the face sample store are handles, kept as they are.
type Handle = Blob | FaceSampleStore | ((...args: never[]) => unknown);
export type Frozen<T> = T extends Handle
  ? T
  : T extends readonly (infer U)[]
    ? readonly Frozen<U>[]
    : T extends object
      ? { readonly [K in keyof T]: Frozen<T[K]> }
      : T;

export interface ClipSessionFields {
  sourceFile: File;
  sourceUrl: string;
  sourceDuration: number;
  mediaFileId: string;
  rangeTrimmedFile: File | null;
  rangeTrimmedVideoUrl: string | null;
  rangeWords: TimedWord[];
  words: TimedWord[];
  audioEnvelope: LoudnessEnvelope | null;
  rangeStart: number;
  rangeEnd: number;
  clipStart: number;
  clipEnd: number;
  autoPartsClips: Clip[];
  aiClips: Clip[];
  manualClips: Clip[];
  clipSourceMode: ClipSourceMode;
  clips: Clip[];
  activeClipIndex: number;
  disabledCollageRegionIds: string[];
  faceCache: FaceSampleStore | null;
  keyframeTimestamps?: number[];
  smartCropAnalysis?: unknown;
  storedAi: ClipPayload[];
  storedManual: ClipPayload[];
}

export type ClipSession = Frozen<ClipSessionFields>;

export function previewsOf(clips: readonly Clip[]): ClipPreview[] {
  return [...clips]
    .sort((a, b) => a.index - b.index)
    .map((clip) => ({ clip, renderStatus: "idle", renderProgress: null, results: [] }));
}

export function listOfMode(
  s: Pick<ClipSession, "autoPartsClips" | "aiClips" | "manualClips">,
  mode: ClipSourceMode,
): readonly Clip[] {
  return mode === "ai" ? s.aiClips : mode === "manual" ? s.manualClips : s.autoPartsClips;
}
