// The page's side of the native vision analysis job: starting it, turning
// its progress into stage texts, collecting face and subject samples and
// checking them against the final counts, and the face sample store.
import {
  abortError,
  createNativeJobId,
  runNativeJob as defaultRunNativeJob,
  type RunNativeJob,
} from "../jobs/nativeJobs";
import { jobFailure } from "../jobs/jobErrors";

export interface FaceBox {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface FaceSample {
  time: number;
  faces: FaceBox[];
  frameW: number;
  frameH: number;
  sceneCut?: boolean;
}

export const FACE_DETECTOR_VERSION = "winml-trovel-vision-v1-policy3";
const BUCKET_SEC = 0.5;

export class FaceSampleStore {
  readonly intervalSec = BUCKET_SEC;
  analysisEngine = "winml";
  analysisModelVersion = "winml-trovel-vision";
  sampleRevision = 0;
  private buckets = new Map<number, FaceSample>();
  private sorted: FaceSample[] | null = null;
  constructor(private onChange?: () => void) {}

  private bucketOf(time: number) {
    return Math.round(time / BUCKET_SEC);
  }
  hasBucket(time: number): boolean {
    return this.buckets.has(this.bucketOf(time));
  }
  // The first sample of a bucket stays; later ones for it are ignored.
  bulkIngest(samples: readonly FaceSample[]): void {
    let added = false;
    for (const s of samples) {
      const b = this.bucketOf(s.time);
      if (this.buckets.has(b)) continue;
      this.buckets.set(b, { ...s, faces: s.faces.map((f) => ({ ...f })) });
      added = true;
    }
    if (!added) return;
    this.sorted = null;
    this.sampleRevision++;
    this.onChange?.();
  }
  markSceneCut(time: number): void {
    const s = this.buckets.get(this.bucketOf(time));
    if (s && !s.sceneCut) {
      s.sceneCut = true;
      this.sorted = null;
      this.sampleRevision++;
    }
  }
  sortedSamples(): FaceSample[] {
    this.sorted ??= [...this.buckets.values()].sort((a, b) => a.time - b.time);
    return this.sorted;
  }
}

export interface FaceSnapshot {
  detectorVersion: string;
  engine: string;
  modelVersion: string;
  clipStart: number;
  clipEnd: number;
  samples: FaceSample[];
}

export function faceSnapshot(store: FaceSampleStore, clipStart: number, clipEnd: number): FaceSnapshot {
  return {
    detectorVersion: FACE_DETECTOR_VERSION,
    engine: store.analysisEngine,
    modelVersion: store.analysisModelVersion,
    clipStart,
    clipEnd,
    samples: store.sortedSamples(),
  };
}

export function ingestStoredFaces(store: FaceSampleStore, record: Partial<FaceSnapshot>): boolean {
  if (record.engine !== undefined && record.engine !== "winml") return false;
  if (!Array.isArray(record.samples)) return false;
  if (record.modelVersion) store.analysisModelVersion = record.modelVersion;
  store.bulkIngest(record.samples);
  return true;
}

export const hasFaces = (samples: readonly FaceSample[]) => samples.some((s) => s.faces.length > 0);

const area = (f: FaceBox) => Math.max(0, f.width) * Math.max(0, f.height);
function overlap(a: FaceBox, b: FaceBox): number {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

export function speakerPair(faces: readonly FaceBox[]): [FaceBox, FaceBox] | null {
  const kept: FaceBox[] = [];
  for (const f of [...faces].filter((f) => area(f) > 0).sort((a, b) => area(b) - area(a))) {
    if (kept.some((k) => overlap(f, k) >= 0.5 * Math.min(area(f), area(k)))) continue;
    kept.push(f);
  }
  if (kept.length < 2) return null;
  if (kept.length > 2 && area(kept[2]) >= 0.5 * area(kept[1])) return null;
  const [a, b] = kept;
  return a.x + a.width / 2 <= b.x + b.width / 2 ? [a, b] : [b, a];
}

export function twoSpeakerRegions(samples: readonly FaceSample[]): { start: number; end: number }[] {
  const regions: { start: number; end: number }[] = [];
  let open: number | null = null;
  let misses = 0;
  let firstMiss = 0;
  for (let i = 0; i < samples.length; i++) {
    const s = samples[i];
    if (open !== null && s.sceneCut && i > 0) {
      regions.push({ start: samples[open].time, end: samples[i - 1].time });
      open = null;
      misses = 0;
    }
    const pair = speakerPair(s.faces) !== null;
    if (open === null) {
      if (pair && i + 1 < samples.length && speakerPair(samples[i + 1].faces) && !samples[i + 1].sceneCut) {
        open = i;
        misses = 0;
      }
      continue;
    }
    if (pair) misses = 0;
    else if (++misses === 1) firstMiss = i;
    if (misses === 3) {
      regions.push({ start: samples[open].time, end: samples[firstMiss].time });
      open = null;
      misses = 0;
    }
  }
  if (open !== null) regions.push({ start: samples[open].time, end: samples[samples.length - 1].time });
  return regions;
}

export const hasTwoSpeakers = (samples: readonly FaceSample[]) => twoSpeakerRegions(samples).length > 0;

export function trackingMode(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): string {
  const v = storage?.getItem("trovelByteTrack");
  return v === "false" || v === "0" || v === "off" ? "off" : "bytetrack-v2";
}

export interface AnalysisProgress {
  phase?: string;
  percent?: number;
  etaSeconds?: number;
  queuedDetections?: number;
  faceSample?: FaceSample;
  subjectSample?: unknown;
  faceSamples?: FaceSample[];
  subjectSamples?: unknown[];
}

export interface AnalysisResult {
  faceSampleCount: number;
  subjectSampleCount: number;
  sceneCutTimestamps?: number[];
  modelVersion?: string;
  faceDevice?: string;
  objectDevice?: string;
  poseDevice?: string;
  metrics?: unknown;
  trackerVersion?: string;
  [k: string]: unknown;
}

export interface AnalyzeOptions {
  nativeSource?: { filePath: string; startTime: number; endTime: number };
  signal?: AbortSignal;
  onProgress?: (p: number) => void;
  onPhase?: (text: string) => void;
  onEta?: (s: number) => void;
  onNativePhase?: (phase: string) => void;
  ingestFaces?: boolean;
  visionAblation?: unknown;
  runNativeJob?: <R>(request: RunNativeJob) => Promise<R>;
}

export function phaseText(phase: string, queued = 0): string | null {
  switch (phase) {
    case "initializing":
      return "Initializing native vision (WinML)…";
    case "decoding":
      return "Decoding video and analyzing action…";
    case "draining":
      return `FFmpeg complete, finishing ${queued} queued detections…`;
    case "inferencing":
      return "Detecting faces & tracking action…";
    default:
      return null;
  }
}

export async function analyzeSubjects(
  store: FaceSampleStore,
  options: AnalyzeOptions,
): Promise<AnalysisResult & { subjectSamples: unknown[]; faceSamples: FaceSample[] }> {
  if (options.signal?.aborted) throw abortError();
  if (!options.nativeSource) throw new Error("Smart crop requires a native trimmed video path.");
  const started = performance.now();
  options.onNativePhase?.("winml");
  options.onPhase?.("Initializing native vision (WinML)…");
  const faces: FaceSample[] = [];
  const subjects: unknown[] = [];
  let phase = "";
  const run = options.runNativeJob ?? defaultRunNativeJob;
  const result = await run<AnalysisResult>({
    jobId: createNativeJobId("winml"),
    startCommand: "start_trovel_winml_analysis",
    args: {
      filePath: options.nativeSource.filePath,
      startTime: options.nativeSource.startTime,
      endTime: options.nativeSource.endTime,
      trackingMode: trackingMode(),
      visionAblation: options.visionAblation,
    },
    signal: options.signal,
    onProgress: (raw) => {
      const p = raw as AnalysisProgress;
      if (p.faceSample) faces.push(p.faceSample);
      if (Array.isArray(p.faceSamples)) faces.push(...p.faceSamples);
      if (p.subjectSample !== undefined) subjects.push(p.subjectSample);
      if (Array.isArray(p.subjectSamples)) subjects.push(...p.subjectSamples);
      if (typeof p.percent === "number") options.onProgress?.(Math.min(1, Math.max(0, p.percent / 100)));
      if (typeof p.etaSeconds === "number") options.onEta?.(p.etaSeconds);
      if (p.phase && p.phase !== phase) {
        phase = p.phase;
        options.onNativePhase?.(phase);
      }
      const text = p.phase ? phaseText(p.phase, p.queuedDetections ?? 0) : null;
      if (text) options.onPhase?.(text);
    },
  }).catch((e: unknown) => {
    throw jobFailure(e);
  });
  if (options.signal?.aborted) throw abortError();
  if (faces.length !== result.faceSampleCount || subjects.length !== result.subjectSampleCount) {
    throw new Error(
      `Native vision returned an incomplete atomic result (${faces.length}/${result.faceSampleCount} face, ${subjects.length}/${result.subjectSampleCount} subject).`,
    );
  }
  store.analysisEngine = "winml";
  if (result.modelVersion) store.analysisModelVersion = result.modelVersion;
  if (options.ingestFaces !== false) store.bulkIngest(faces);
  for (const t of result.sceneCutTimestamps ?? []) store.markSceneCut(t);
  console.info("[Trovel] face analysis: WinML pipeline completed", {
    seconds: Math.round((performance.now() - started) / 100) / 10,
    faceDevice: result.faceDevice,
    objectDevice: result.objectDevice,
    poseDevice: result.poseDevice,
    faceSamples: faces.length,
    subjectSamples: subjects.length,
    metrics: result.metrics,
    trackerVersion: result.trackerVersion,
  });
  options.onProgress?.(1);
  options.onEta?.(0);
  return { ...result, subjectSamples: subjects, faceSamples: faces };
}
