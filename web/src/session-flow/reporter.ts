// Progress of a running pipeline reaches the screen through this reporter:
// frequent values are held and applied together at most once per interval,
// while stage changes and final values pass at once.
import type { SessionStage } from "../session/record";

export const REPORT_INTERVAL_MS = 150;

export interface ProgressPatch {
  stageProgress?: number | null;
  faceAnalysisProgress?: number | null;
  subjectAnalysisProgress?: number | null;
  analysisEtaSeconds?: number | null;
  stageDetailLabel?: string | null;
  stageDetailProgress?: number | null;
  renderProgress?: Record<string, number | null>;
  stage?: SessionStage;
  stageMessage?: string;
  hasDetectedFaces?: boolean | null;
  hasTwoSpeakers?: boolean | null;
  faceSampleRevision?: number;
}

export interface Reporter {
  stage(stage: SessionStage, message?: string): void;
  stageProgress(p: number | null): void;
  stageDetail(label: string | null, progress: number | null): void;
  faceProgress(p: number | null): void;
  subjectProgress(p: number | null): void;
  eta(seconds: number | null): void;
  faces(hasFaces: boolean, hasTwoSpeakers: boolean, revision: number): void;
  renderProgress(key: string, p: number | null): void;
  flush(): void;
  dispose(): void;
}

const isFinal = (v: number | null) => v === null || v >= 1;

export function createReporter(apply: (patch: ProgressPatch) => void, interval = REPORT_INTERVAL_MS): Reporter {
  let held: ProgressPatch = {};
  let timer: ReturnType<typeof setTimeout> | null = null;
  let faces: [boolean, boolean, number] | null = null;
  let detailLabel: string | null = null;

  function flush() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const patch = held;
    held = {};
    if (Object.keys(patch).length) apply(patch);
  }

  function hold(patch: ProgressPatch, now: boolean) {
    if (patch.renderProgress) patch = { ...patch, renderProgress: { ...held.renderProgress, ...patch.renderProgress } };
    held = { ...held, ...patch };
    if (now) flush();
    else if (timer === null) timer = setTimeout(flush, interval);
  }

  return {
    stage(stage, message) {
      flush();
      apply(message === undefined ? { stage } : { stage, stageMessage: message });
    },
    stageProgress: (p) => hold({ stageProgress: p }, isFinal(p)),
    faceProgress: (p) => hold({ faceAnalysisProgress: p }, isFinal(p)),
    subjectProgress: (p) => hold({ subjectAnalysisProgress: p }, isFinal(p)),
    renderProgress: (key, p) => hold({ renderProgress: { [key]: p } }, isFinal(p)),
    eta: (s) => hold({ analysisEtaSeconds: s }, s === null || !(s > 0)),
    stageDetail(label, progress) {
      // A new detail line shows at once; progress along the same line is held.
      const now = label === null || progress === null || progress >= 1 || detailLabel !== label;
      detailLabel = label;
      hold({ stageDetailLabel: label, stageDetailProgress: progress }, now);
    },
    faces(hasFaces, twoSpeakers, revision) {
      flush();
      if (faces && faces[0] === hasFaces && faces[1] === twoSpeakers && faces[2] === revision) return;
      faces = [hasFaces, twoSpeakers, revision];
      apply({ hasDetectedFaces: hasFaces, hasTwoSpeakers: twoSpeakers, faceSampleRevision: revision });
    },
    flush,
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      held = {};
    },
  };
}
