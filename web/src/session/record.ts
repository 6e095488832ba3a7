// The session record kept in a project's metadata: its stage, source, clip
// range, transcript range and clip lists, read tolerantly.
import { type Settings, loadGlobalSettings, mergeSettings } from "./settings";
import { isObject } from "../shared/records";

export const SESSION_STAGES = [
  "idle",
  "trimming",
  "uploading",
  "transcribing",
  "analyzing-faces",
  "analyzing-subjects",
  "preview",
  "rendering",
  "done",
  "error",
] as const;

export type SessionStage = (typeof SESSION_STAGES)[number];
export type ClipSourceMode = "ai" | "auto-parts" | "manual";

export interface ClipRange {
  index: number;
  startSec: number;
  endSec: number;
}

export interface SessionRecord {
  version: 1;
  stage: SessionStage;
  sourceMediaFileId: string | null;
  clipStart: number;
  clipEnd: number | null;
  settings?: Settings;
  transcribedClipStart?: number;
  transcribedClipEnd?: number;
  generatedClips?: ClipRange[];
  aiGeneratedClips?: ClipRange[];
  clipSourceMode?: ClipSourceMode;
  activeClipIndex?: number;
  autoPartsSegmentLengthSec?: number;
}

export function initialSessionRecord(): SessionRecord {
  return { version: 1, stage: "idle", sourceMediaFileId: null, clipStart: 0, clipEnd: null };
}

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export const DURATION_PRESETS = [15, 30, 45, 60] as const;
export const DEFAULT_SEGMENT_LENGTH = 60;
export const MIN_SEGMENT_LENGTH = 5;
export const MAX_SEGMENT_LENGTH = 180;

export function normaliseSegmentLength(n: unknown): number {
  if (!isNum(n)) return DEFAULT_SEGMENT_LENGTH;
  return Math.round(Math.min(MAX_SEGMENT_LENGTH, Math.max(MIN_SEGMENT_LENGTH, n)));
}

function clipList(v: unknown): ClipRange[] | undefined {
  if (!Array.isArray(v)) return undefined;
  return v
    .filter((c) => isObject(c) && isNum(c.index) && isNum(c.startSec) && isNum(c.endSec))
    .map((c) => ({ index: c.index, startSec: c.startSec, endSec: c.endSec }));
}

export function readSessionRecord(metadata: unknown): SessionRecord {
  if (!isObject(metadata) || metadata.version !== 1) return initialSessionRecord();
  const init = initialSessionRecord();
  const out: SessionRecord = {
    version: 1,
    stage: SESSION_STAGES.includes(metadata.stage as SessionStage) ? (metadata.stage as SessionStage) : init.stage,
    sourceMediaFileId:
      typeof metadata.sourceMediaFileId === "string" || metadata.sourceMediaFileId === null
        ? metadata.sourceMediaFileId
        : init.sourceMediaFileId,
    clipStart: isNum(metadata.clipStart) ? metadata.clipStart : init.clipStart,
    clipEnd: isNum(metadata.clipEnd) || metadata.clipEnd === null ? metadata.clipEnd : init.clipEnd,
  };
  if (isObject(metadata.settings)) out.settings = mergeSettings(loadGlobalSettings(), metadata.settings);
  if (isNum(metadata.transcribedClipStart)) out.transcribedClipStart = metadata.transcribedClipStart;
  if (isNum(metadata.transcribedClipEnd)) out.transcribedClipEnd = metadata.transcribedClipEnd;
  if (isNum(metadata.activeClipIndex)) out.activeClipIndex = metadata.activeClipIndex;
  const generated = clipList(metadata.generatedClips);
  if (generated) out.generatedClips = generated;
  const ai = clipList(metadata.aiGeneratedClips);
  if (ai) out.aiGeneratedClips = ai;
  if (
    metadata.clipSourceMode === "ai" ||
    metadata.clipSourceMode === "auto-parts" ||
    metadata.clipSourceMode === "manual"
  )
    out.clipSourceMode = metadata.clipSourceMode;
  if (isNum(metadata.autoPartsSegmentLengthSec))
    out.autoPartsSegmentLengthSec = normaliseSegmentLength(metadata.autoPartsSegmentLengthSec);
  return out;
}

export function sessionRecordForStorage(record: SessionRecord): Omit<SessionRecord, "settings"> {
  const { settings: _settings, ...rest } = record;
  void _settings;
  return rest;
}

const STAGE_LABELS: Record<string, string> = {
  idle: "Awaiting upload",
  trimming: "Choose clip window",
  uploading: "Preparing",
  transcribing: "Preparing",
  "analyzing-faces": "Preparing",
  "analyzing-subjects": "Preparing",
  preview: "Ready to render",
  rendering: "Rendering",
  done: "Exports ready",
  error: "Needs attention",
};

export function stageLabel(stage: string): string {
  return Object.prototype.hasOwnProperty.call(STAGE_LABELS, stage) ? STAGE_LABELS[stage] : "In progress";
}

export function isAfterPreparation(stage: string): boolean {
  return stage === "preview" || stage === "done" || stage === "rendering";
}

export function isRenderBusy(clips: readonly { renderStatus?: string }[], stage: string): boolean {
  return stage === "rendering" || clips.some((c) => c.renderStatus === "queued" || c.renderStatus === "rendering");
}

export const isDurationPreset = (n: number): boolean => (DURATION_PRESETS as readonly number[]).includes(n);
export const durationPresetLabel = (n: number): string => (n === 60 ? "1m" : `${n}s`);
export const maxPartLength = (t: number): number => 1.5 * t;

export function sortClipsByIndex<T extends { index: number }>(clips: readonly T[]): T[] {
  return [...clips].sort((a, b) => a.index - b.index);
}

export function findClipByIndex<T extends { index: number }>(clips: readonly T[], index: number): T | undefined {
  return clips.find((c) => c.index === index);
}

export function chooseActiveClipIndex(current: number, previous: number, clips: readonly { index: number }[]): number {
  if (clips.length === 0) return 0;
  const sorted = sortClipsByIndex(clips);
  if (current !== previous && sorted.some((c) => c.index === current)) return current;
  const after = sorted.find((c) => c.index > previous);
  return after ? after.index : sorted[sorted.length - 1].index;
}

export function isTranscriptCurrent(record: SessionRecord): boolean {
  if (!record.sourceMediaFileId || record.clipEnd === null || !(record.clipEnd > record.clipStart)) return false;
  if (record.transcribedClipStart === record.clipStart && record.transcribedClipEnd === record.clipEnd) return true;
  return (
    isAfterPreparation(record.stage) &&
    record.transcribedClipStart === undefined &&
    record.transcribedClipEnd === undefined
  );
}
