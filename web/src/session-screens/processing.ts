// What the processing view and the range picker show: the stage list with
// its marks, the one detail text, the time estimate and the range limits.
import { MIN_CLIP_RANGE_SEC } from "../session/settings";

export const SHOWN_STAGES = [
  { id: "uploading", label: "Upload & prepare" },
  { id: "transcribing", label: "Transcribe speech" },
  { id: "analyzing", label: "Detect faces & track action" },
  { id: "preview", label: "Preview formats" },
] as const;

const ORDER = ["trimming", "uploading", "transcribing", "analyzing", "preview", "done"];

const pipelineStage = (stage: string): string =>
  stage === "idle" ? "uploading" : stage === "analyzing-faces" || stage === "analyzing-subjects" ? "analyzing" : stage;

export type StageMark = "done" | "active" | "pending";

export function stageMark(sessionStage: string, shown: string): StageMark {
  const s = pipelineStage(sessionStage);
  if (s === "done") return "done";
  const at = ORDER.indexOf(s);
  const own = ORDER.indexOf(shown);
  if (at > own) return "done";
  if (s === shown || (s === "trimming" && shown === "uploading")) return "active";
  return "pending";
}

export interface ProcessingInput {
  stage: string;
  stageMessage: string;
  stageProgress?: number | null;
  stageDetailLabel?: string | null;
  stageDetailProgress?: number | null;
  analysisEtaSeconds?: number | null;
}

export function detailLabel(p: ProcessingInput): string | null {
  if (p.stage === "transcribing" || p.stage === "analyzing-faces" || p.stage === "analyzing-subjects")
    return p.stageDetailLabel || null;
  if (p.stage === "uploading" && typeof p.stageProgress === "number") {
    return p.stageMessage.trim() || (/trim/i.test(p.stageMessage) ? "Trimming clip" : "Saving to project");
  }
  return null;
}

const comparable = (s: string) =>
  s
    .trim()
    .toLowerCase()
    .replace(/\s+/g, " ")
    .replace(/[.…\s]+$/u, "");

// The one text under the stages.
export function detailText(message: string, label: string | null): string {
  if (!label) return message;
  const a = comparable(message);
  const b = comparable(label);
  return (a.startsWith(b) || b.startsWith(a)) && message.length >= label.length ? message : label;
}

export function etaCaption(seconds: number | null | undefined): string | null {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 1) return null;
  return seconds < 60 ? `~${Math.round(seconds)}s remaining` : `~${Math.round(seconds / 60)}m remaining`;
}

export const estimatedClips = (lengthSec: number): number => Math.max(1, Math.ceil(lengthSec / 60));

export function initialRange(duration: number, start?: number, end?: number): { start: number; end: number } {
  const s = Math.max(0, start ?? 0);
  const e = Math.min(duration, end ?? duration);
  return e > s ? { start: s, end: e } : { start: 0, end: duration };
}

// A range is kept inside the video, and one below the minimum is widened:
// the end moves first (up to the duration), then the start back.
export function widenRange(start: number, end: number, duration: number): { start: number; end: number } {
  const limit = Math.max(duration, MIN_CLIP_RANGE_SEC);
  let s = Math.min(limit, Math.max(0, Math.min(start, end)));
  let e = Math.min(limit, Math.max(0, start, end));
  if (e - s < MIN_CLIP_RANGE_SEC) {
    e = Math.min(Math.max(duration, MIN_CLIP_RANGE_SEC), s + MIN_CLIP_RANGE_SEC);
    s = Math.max(0, e - MIN_CLIP_RANGE_SEC);
  }
  return { start: s, end: e };
}
