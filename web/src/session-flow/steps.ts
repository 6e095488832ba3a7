// Pipeline step records of a project, the face-analysis record beside them,
// and the resume plan that a reopened project is restored from.
import type { SessionRecord, SessionStage } from "../session/record";

export const STEPS_NAMESPACE = "trovel-pipeline-steps";
export const FACE_ANALYSIS_NAMESPACE = "trovel-face-analysis";
import { jobFailure } from "../jobs/jobErrors";
import { ANALYZER_VERSION, MODEL_ID } from "../reframe/analysis";
import { isObject } from "../shared/records";

// The subject analysis this build writes; a stored one counts only when both match.
export const REQUIRED_ANALYZER = Object.freeze({ analyzerVersion: ANALYZER_VERSION, modelId: MODEL_ID });
export type AnalyzerIdentity = typeof REQUIRED_ANALYZER;

export type StepKey = "confirm_range" | "transcribe" | "analyze_faces" | "analyze_subjects" | "preview_ready";
export type StepStatus = "pending" | "active" | "completed" | "failed";

export interface StepRecord {
  id: string;
  projectId: string;
  stepKey: StepKey;
  status: StepStatus;
  progress: number | null;
  startedAt: string | null;
  completedAt: string | null;
  errorMessage: string | null;
  metadata: Record<string, unknown> | null;
}

export interface StepChange {
  stepKey: StepKey;
  status: StepStatus;
  progress?: number;
  errorMessage?: string;
  metadata?: Record<string, unknown> | null;
}

export interface FaceAnalysisRecord {
  id: string;
  projectId: string;
  mediaFileId: string | null;
  clipStart: number;
  clipEnd: number;
  detectorVersion: string;
  sampleCount: number;
  localDataPath: string | null;
  status: string;
  completedAt: string | null;
}

export interface StepRecordStore {
  getRecord(namespace: string, key: string): Promise<unknown>;
  putRecord(namespace: string, key: string, projectId: string, payload: unknown): Promise<unknown>;
  deleteRecord(namespace: string, key: string): Promise<void>;
}

const uuid = () => globalThis.crypto.randomUUID();

function readSteps(value: unknown): StepRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (s): s is StepRecord => isObject(s) && typeof s.stepKey === "string" && typeof s.status === "string",
  );
}

export function createStepStore(store: StepRecordStore, now: () => Date = () => new Date()) {
  // One chain per project: the operations of a project never interleave, and
  // a failed one does not stop those queued after it.
  const chains = new Map<string, Promise<unknown>>();
  function onChain<T>(projectId: string, run: () => Promise<T>): Promise<T> {
    const previous = chains.get(projectId) ?? Promise.resolve();
    const next = previous.then(run, run);
    chains.set(
      projectId,
      next.catch(() => undefined),
    );
    return next;
  }

  async function writeChanges(projectId: string, changes: readonly StepChange[]): Promise<StepRecord[]> {
    const list = readSteps(await store.getRecord(STEPS_NAMESPACE, projectId));
    const byKey = new Map(list.map((s) => [s.stepKey, s]));
    const stamp = now().toISOString();
    for (const change of changes) {
      const old = byKey.get(change.stepKey);
      byKey.set(change.stepKey, {
        id: old?.id ?? uuid(),
        projectId,
        stepKey: change.stepKey,
        status: change.status,
        progress: change.progress ?? old?.progress ?? null,
        startedAt: old?.startedAt ?? (change.status === "active" ? stamp : null),
        completedAt: change.status === "completed" ? stamp : (old?.completedAt ?? null),
        errorMessage: change.errorMessage ?? null,
        metadata: change.metadata !== undefined ? change.metadata : (old?.metadata ?? null),
      });
    }
    const steps = [...byKey.values()];
    await store.putRecord(STEPS_NAMESPACE, projectId, projectId, steps);
    return steps;
  }

  return {
    async getPipeline(projectId: string): Promise<{ steps: StepRecord[]; faceAnalysis: FaceAnalysisRecord | null }> {
      const [steps, face] = await Promise.all([
        store.getRecord(STEPS_NAMESPACE, projectId).catch(() => null),
        store.getRecord(FACE_ANALYSIS_NAMESPACE, projectId).catch(() => null),
      ]);
      return { steps: readSteps(steps), faceAnalysis: isObject(face) ? (face as unknown as FaceAnalysisRecord) : null };
    },
    upsertSteps(projectId: string, changes: readonly StepChange[]): Promise<StepRecord[]> {
      return onChain(projectId, () => writeChanges(projectId, changes));
    },
    completeStep(projectId: string, stepKey: StepKey, metadata?: Record<string, unknown> | null) {
      return onChain(projectId, () => writeChanges(projectId, [{ stepKey, status: "completed", metadata }]));
    },
    activateStep(
      projectId: string,
      stepKey: StepKey,
      options: { progress?: number; metadata?: Record<string, unknown> } = {},
    ) {
      return onChain(projectId, () => writeChanges(projectId, [{ stepKey, status: "active", ...options }]));
    },
    failStep(projectId: string, stepKey: StepKey, message: string): Promise<StepRecord[] | null> {
      return onChain(projectId, async () => {
        const list = readSteps(await store.getRecord(STEPS_NAMESPACE, projectId));
        if (list.find((s) => s.stepKey === stepKey)?.status === "completed") return null;
        return writeChanges(projectId, [{ stepKey, status: "failed", errorMessage: message }]);
      });
    },
    pauseActiveSteps(projectId: string): Promise<StepRecord[]> {
      return onChain(projectId, async () => {
        const list = readSteps(await store.getRecord(STEPS_NAMESPACE, projectId));
        const active = list.filter((s) => s.status === "active");
        if (!active.length) return list;
        return writeChanges(
          projectId,
          active.map((s) => ({
            stepKey: s.stepKey,
            status: "pending" as const,
            errorMessage: s.errorMessage ?? undefined,
          })),
        );
      });
    },
    resetPipeline(projectId: string): Promise<void> {
      return onChain(projectId, async () => {
        await store.deleteRecord(STEPS_NAMESPACE, projectId);
        await store.deleteRecord(FACE_ANALYSIS_NAMESPACE, projectId);
      });
    },
    upsertFaceAnalysis(
      projectId: string,
      record: Omit<FaceAnalysisRecord, "id" | "projectId" | "completedAt">,
    ): Promise<FaceAnalysisRecord> {
      return onChain(projectId, async () => {
        const old = await store.getRecord(FACE_ANALYSIS_NAMESPACE, projectId).catch(() => null);
        const next: FaceAnalysisRecord = {
          ...record,
          id: isObject(old) && typeof old.id === "string" ? old.id : uuid(),
          projectId,
          completedAt: record.status === "completed" ? now().toISOString() : null,
        };
        await store.putRecord(FACE_ANALYSIS_NAMESPACE, projectId, projectId, next);
        return next;
      });
    },
  };
}
export type StepStore = ReturnType<typeof createStepStore>;

const stepOf = (steps: readonly StepRecord[], key: StepKey) => steps.find((s) => s.stepKey === key);
const isDone = (steps: readonly StepRecord[], key: StepKey) => stepOf(steps, key)?.status === "completed";
const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function stepRange(steps: readonly StepRecord[]): { clipStart: number; clipEnd: number } | null {
  const m = stepOf(steps, "confirm_range")?.metadata;
  return m && num(m.clipStart) && num(m.clipEnd) ? { clipStart: m.clipStart, clipEnd: m.clipEnd } : null;
}

// The metadata's range when it has an end, else the one the confirmed range
// step saved, else the metadata's start alone.
export function resolveRange(metadata: Pick<SessionRecord, "clipStart" | "clipEnd">, steps: readonly StepRecord[]) {
  if (metadata.clipEnd !== null) return { clipStart: metadata.clipStart, clipEnd: metadata.clipEnd };
  return stepRange(steps) ?? { clipStart: metadata.clipStart, clipEnd: null as number | null };
}

export interface ResumePlan {
  target: "trimming" | "restoring";
  skipTranscribe: boolean;
  skipFaceDetect: boolean;
  skipSubjectAnalysis: boolean;
  skipToPreview: boolean;
}

export function planResume(steps: readonly StepRecord[], required: AnalyzerIdentity, rangeKnown: boolean): ResumePlan {
  if (!isDone(steps, "confirm_range") || (!rangeKnown && !stepRange(steps))) {
    return {
      target: "trimming",
      skipTranscribe: false,
      skipFaceDetect: false,
      skipSubjectAnalysis: false,
      skipToPreview: false,
    };
  }
  // A subject analysis counts as done only when it was made by the analyzer
  // and models this build uses; any other one runs again.
  const subjects = stepOf(steps, "analyze_subjects");
  return {
    target: "restoring",
    skipTranscribe: isDone(steps, "transcribe"),
    skipFaceDetect: isDone(steps, "analyze_faces"),
    skipSubjectAnalysis:
      subjects?.status === "completed" &&
      subjects.metadata?.analyzerVersion === required.analyzerVersion &&
      subjects.metadata?.modelId === required.modelId,
    skipToPreview: isDone(steps, "preview_ready"),
  };
}

export type ResumeStage = "transcribe" | "analyze_faces" | "analyze_subjects" | "preview";

export function resumeStageOf(plan: ResumePlan): ResumeStage {
  if (!plan.skipTranscribe) return "transcribe";
  if (!plan.skipFaceDetect) return "analyze_faces";
  if (!plan.skipSubjectAnalysis) return "analyze_subjects";
  return "preview";
}

export const RESUME_STAGES: Record<ResumeStage, { stage: SessionStage; message: string; stepKey: StepKey }> = {
  transcribe: { stage: "transcribing", message: "Resuming transcription…", stepKey: "transcribe" },
  analyze_faces: { stage: "analyzing-faces", message: "Resuming face detection…", stepKey: "analyze_faces" },
  analyze_subjects: { stage: "analyzing-subjects", message: "Resuming subject analysis…", stepKey: "analyze_subjects" },
  preview: { stage: "uploading", message: "Restoring your preview…", stepKey: "preview_ready" },
};

export const STOPPED_WITH_ERROR = "This project stopped with an error. Resume to try that step again.";

export type PlannedStart =
  | { kind: "idle" }
  | { kind: "trimming"; message: string; clipStart: number; clipEnd: number | null }
  | { kind: "error"; message: string; resume: ResumeStage; clipStart: number; clipEnd: number; errorText: string }
  | {
      kind: "restore";
      stage: SessionStage;
      message: string;
      resume: ResumeStage;
      clipStart: number;
      clipEnd: number;
      clipSourceMode: NonNullable<SessionRecord["clipSourceMode"]>;
      activeClipIndex: number;
      withTranscription: boolean;
    };

export interface LoadedSource {
  sourceFile: File | null;
  sourceUrl: string | null;
  sourceDuration: number | null;
  mediaFileId: string | null;
}

export function planStart(
  loaded: LoadedSource,
  metadata: SessionRecord,
  steps: readonly StepRecord[],
  plan: ResumePlan,
): PlannedStart {
  if (!loaded.sourceFile || !loaded.sourceUrl || !loaded.sourceDuration || !loaded.mediaFileId) return { kind: "idle" };
  const range = resolveRange(metadata, steps);
  if (plan.target === "trimming" || range.clipEnd === null) {
    return {
      kind: "trimming",
      message: "Choose your source range",
      clipStart: range.clipStart,
      clipEnd: range.clipEnd,
    };
  }
  const resume = resumeStageOf(plan);
  if (metadata.stage === "error") {
    return {
      kind: "error",
      message: "Something went wrong",
      resume,
      clipStart: range.clipStart,
      clipEnd: range.clipEnd,
      errorText: STOPPED_WITH_ERROR,
    };
  }
  return {
    kind: "restore",
    stage: RESUME_STAGES[resume].stage,
    message: RESUME_STAGES[resume].message,
    resume,
    clipStart: range.clipStart,
    clipEnd: range.clipEnd,
    clipSourceMode: metadata.clipSourceMode ?? "auto-parts",
    activeClipIndex: metadata.activeClipIndex ?? 0,
    withTranscription: !plan.skipTranscribe,
  };
}

export function isRangeLocked(steps: readonly StepRecord[], range: { clipEnd: number | null }): boolean {
  return isDone(steps, "confirm_range") && range.clipEnd !== null;
}

const FILE_TOO_LARGE = /file too large|FST_REQ_FILE_TOO_LARGE/i;
export const GENERIC_FAILURE = "Something went wrong while creating your clip.";
export const UPLOAD_TOO_LARGE =
  "The audio upload was too large for the server. The clip is sent as compressed MP3; if this persists, contact support.";

// The text a failed step shows: a native job's error as the sentence of its
// code (with the job's own text where it says more), else the error's text.
export function failureText(failure: unknown): string {
  const error = jobFailure(failure);
  let text = "";
  if (typeof error === "string") text = error;
  else if (error instanceof Error || (isObject(error) && typeof error.message === "string"))
    text = String((error as { message: string }).message);
  if (!text.trim()) return GENERIC_FAILURE;
  return FILE_TOO_LARGE.test(text) ? UPLOAD_TOO_LARGE : text;
}
