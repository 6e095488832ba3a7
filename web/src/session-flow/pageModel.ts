// What the session page shows, worked out from the path, the stage and the
// loaded session.
import type { SessionStage } from "../session/record";

// The step the page frame's header shows ("Step 2 of 3" and its title).
export interface PageStep {
  current?: number;
  total?: number;
  title?: string;
}

export type SessionView = "preview" | "queue" | "rendering" | "exports";

export function viewOf(pathname: string, projectId: string): SessionView {
  const base = `/trovel/${projectId}`;
  for (const [suffix, view] of [
    ["/render", "queue"],
    ["/rendering", "rendering"],
    ["/exports", "exports"],
  ] as const) {
    const p = base + suffix;
    if (pathname === p || pathname.startsWith(`${p}/`)) return view;
  }
  return "preview";
}

export const RESTORE_STEPS = [
  ["fetch", "Fetch project from server"],
  ["metadata", "Read project metadata"],
  ["sync", "Initialize local project sync"],
  ["pipeline", "Load pipeline state from server"],
  ["source", "Locate source video file"],
  ["transcription", "Restore transcription"],
  ["finalize", "Prepare workspace"],
  ["trim", "Restore trimmed video segment"],
  ["segments", "Rebuild clip segments"],
  ["analysis", "Analyze faces & smart crop"],
  ["preview", "Open preview workspace"],
] as const;
export type RestoreStepId = (typeof RESTORE_STEPS)[number][0];
export type StepStatus = "done" | "active" | "pending";

export interface LoadingStatus {
  message: string;
  steps?: { id: RestoreStepId; label: string; status: StepStatus }[];
}

// The step list with `active` running: earlier ones done, later ones pending;
// an id outside the list marks every step done.
export function stepsAt(active: string): NonNullable<LoadingStatus["steps"]> {
  const at = RESTORE_STEPS.findIndex(([id]) => id === active);
  return RESTORE_STEPS.map(([id, label], i) => ({
    id,
    label,
    status: at < 0 || i < at ? "done" : i === at ? "active" : "pending",
  }));
}

export function visibleSteps(steps: NonNullable<LoadingStatus["steps"]>) {
  const active = steps.findIndex((s) => s.status === "active");
  if (active >= 0) return steps.slice(0, active + 1);
  let lastDone = -1;
  steps.forEach((s, i) => s.status === "done" && (lastDone = i));
  return lastDone >= 0 ? steps.slice(0, lastDone + 1) : steps.slice(0, 1);
}

export function loaderPercent(visible: readonly { status: StepStatus }[]): number {
  const n = visible.length;
  if (n === 0) return 15;
  const d = visible.filter((s) => s.status === "done").length;
  if (visible.some((s) => s.status === "active")) return Math.max((100 * d) / n + 50 / n, 15);
  return Math.max((100 * d) / n, d > 0 ? 100 : 15);
}

export function resumeLoadingStep(stage: SessionStage, message: string): RestoreStepId {
  if (stage === "preview") return "preview";
  if (stage === "analyzing-faces" || stage === "analyzing-subjects") return "analysis";
  if (stage === "transcribing") return "segments";
  const m = message.toLowerCase();
  if (stage === "uploading" && ["keyframe", "rebuilding clips", "boundaries", "segment"].some((w) => m.includes(w)))
    return "segments";
  return "trim";
}

export function stepHeader(stage: SessionStage, view: SessionView, rendering: boolean): PageStep | undefined {
  switch (stage) {
    case "trimming":
      return { current: 1, total: 3, title: "Choose your source range" };
    case "uploading":
    case "transcribing":
    case "analyzing-faces":
    case "analyzing-subjects":
      return { current: 2, total: 3, title: "Transcribing & preparing clips" };
    case "preview":
    case "rendering":
    case "done":
      if (view === "exports") return { title: "Your exports" };
      if (view === "rendering") return { current: 3, total: 3, title: rendering ? "Rendering…" : "Render complete" };
      if (view === "queue") return { current: 3, total: 3, title: "Render queue" };
      return { current: 3, total: 3, title: "Preview & customize" };
    case "error":
      return { title: "Something went wrong" };
    default:
      return undefined;
  }
}

export interface VisibilityInput {
  stage: SessionStage;
  view: SessionView;
  exportCount: number;
  autoPartsCount: number | null;
  shownCount: number;
  rangeVideoUrl: string | null;
  target: "trimming" | "restoring";
}

export interface Visibility {
  showUpload: boolean;
  showRestoreLoader: boolean;
  showFreshProcessing: boolean;
  showLoadingUi: boolean;
  showPreview: boolean;
  previewKeepAlive: boolean;
  showQueue: boolean;
  showQueueSetup: boolean;
  showQueueProgress: boolean;
  showExports: boolean;
  backLink: "Back to preview" | "Back to render queue" | null;
}

const PROCESSING: readonly SessionStage[] = ["uploading", "transcribing", "analyzing-faces", "analyzing-subjects"];
const REVIEW: readonly SessionStage[] = ["preview", "rendering", "done"];

export function visibility(v: VisibilityInput): Visibility {
  const hasClips = (v.autoPartsCount ?? v.shownCount) > 0;
  const rangeReady = !!v.rangeVideoUrl && hasClips;
  const processing = PROCESSING.includes(v.stage);
  const restoringEarly = v.target === "restoring" && v.stage === "uploading" && !hasClips;
  const review = REVIEW.includes(v.stage);
  const previewKeepAlive = (rangeReady && review) || (hasClips && (review || (processing && v.target === "restoring")));
  const showRestoreLoader = restoringEarly;
  const showFreshProcessing = processing && !hasClips && !restoringEarly;
  const showLoadingUi = showRestoreLoader || showFreshProcessing;
  const queue = rangeReady && review && v.view === "queue";
  return {
    showUpload: v.stage === "idle" && !restoringEarly,
    showRestoreLoader,
    showFreshProcessing,
    showLoadingUi,
    showPreview: previewKeepAlive && v.view === "preview",
    previewKeepAlive,
    showQueue: queue,
    showQueueSetup: queue,
    showQueueProgress: rangeReady && review && v.view === "rendering",
    showExports: !showLoadingUi && v.view === "exports" && ((rangeReady && review) || v.exportCount > 0),
    backLink: showLoadingUi
      ? null
      : v.view === "queue"
        ? "Back to preview"
        : v.view === "preview"
          ? null
          : "Back to render queue",
  };
}
