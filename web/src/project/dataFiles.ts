// The project's data folder as the page sees it: fixed file names, the
// commands that read and write them, and the analysis timing report.
import { invoke as hostInvoke, listen as hostListen } from "../host/host";

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = typeof hostListen;

export const DATA_FILES = {
  trimmedClip: "clip-trimmed.mp4",
  trimMetadata: "trim_metadata.json",
  faceDetections: "face_detections.json",
  smartCropAnalysis: "smart_crop_analysis.json",
  benchmark: "face_action_benchmark.txt",
  studioImport: "trovel-studio-import.json",
} as const;

// One turn of the page's scheduler, so that a large parse does not stall it.
export function yieldToPage(): Promise<void> {
  const s = (globalThis as { scheduler?: { yield?: () => Promise<void> } }).scheduler;
  if (s && typeof s.yield === "function") return s.yield();
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export interface ThumbnailIndex {
  indexFileName: string;
  packFileName: string;
  intervalSec: number;
  height: number;
  count: number;
}

export function createProjectData(invoke: Invoke = hostInvoke, listen: Listen = hostListen) {
  const data = {
    ensureProjectDataDir: (projectId: string) => invoke("ensure_trovel_project_data_dir", { projectId }),
    openProjectsFolder: () => invoke("open_trovel_projects_dir"),
    removeProjectDataDir: (projectId: string) => invoke("remove_trovel_project_data_dir", { projectId }),
    async writeDataFile(projectId: string, fileName: string, contents: string): Promise<void> {
      await data.ensureProjectDataDir(projectId);
      await invoke("write_trovel_project_data_file", { projectId, fileName, contents });
    },
    readDataFile: (projectId: string, fileName: string) =>
      invoke<string>("read_trovel_project_data_file", { projectId, fileName }),
    dataFilePath: (projectId: string, fileName: string) =>
      invoke<string>("get_trovel_project_data_file_path", { projectId, fileName }),
    writeFaceDetections: (projectId: string, cache: unknown) =>
      data.writeDataFile(projectId, DATA_FILES.faceDetections, JSON.stringify(cache)),
    async readFaceDetections<T = unknown>(projectId: string): Promise<T | null> {
      try {
        const text = await data.readDataFile(projectId, DATA_FILES.faceDetections);
        await yieldToPage();
        return JSON.parse(text) as T;
      } catch {
        return null;
      }
    },
    async writeBenchmarkReport(projectId: string, text: string): Promise<void> {
      await data.writeDataFile(projectId, DATA_FILES.benchmark, text);
      await data.dataFilePath(projectId, DATA_FILES.benchmark);
    },
    extractStudioClip: (projectId: string, range: { startSec: number; endSec: number }) =>
      invoke<{ fileName: string; offsetSec: number; durationSec: number; reused: boolean }>(
        "extract_trovel_studio_clip",
        { projectId, ...range },
      ),
    async extractStudioThumbnails(
      projectId: string,
      videoFileName: string,
      force = false,
      onProgress?: (ratio: number) => void,
    ): Promise<ThumbnailIndex> {
      let unlisten: (() => void) | null = null;
      if (onProgress) {
        unlisten = await listen<{ projectId?: unknown; ratio?: unknown }>("studio-thumbnails-progress", (event) => {
          const p = event.payload;
          if (!p || p.projectId !== projectId || typeof p.ratio !== "number" || !Number.isFinite(p.ratio)) return;
          onProgress(Math.min(1, Math.max(0, p.ratio)));
        });
      }
      try {
        return await invoke<ThumbnailIndex>("extract_trovel_studio_thumbnails", { projectId, videoFileName, force });
      } finally {
        unlisten?.();
      }
    },
  };
  return data;
}

export type ProjectData = ReturnType<typeof createProjectData>;
export const projectData: ProjectData = createProjectData();

// Timing report of one analysis run: phases with their accumulated
// milliseconds, meta entries and the native side's metrics.
export class AnalysisBenchmark {
  private readonly startedAt: number;
  private phase: string | null = null;
  private phaseStart = 0;
  private readonly phases = new Map<string, number>();
  private readonly meta = new Map<string, unknown>();
  private nativeMetrics: Record<string, unknown> | null = null;

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly clock: () => Date = () => new Date(),
  ) {
    this.startedAt = now();
  }

  setMeta(key: string, value: unknown): void {
    this.meta.set(key, value);
  }

  setNativeMetrics(record: Record<string, unknown>): void {
    this.nativeMetrics = record;
  }

  addPhase(name: string, ms: number): void {
    this.phases.set(name, (this.phases.get(name) ?? 0) + ms);
  }

  enterPhase(name: string): void {
    if (name === this.phase) return;
    this.closePhase();
    this.phase = name;
    this.phaseStart = this.now();
  }

  private closePhase(): void {
    if (this.phase !== null) this.addPhase(this.phase, this.now() - this.phaseStart);
    this.phase = null;
  }

  finish(): void {
    this.closePhase();
  }

  get totalMs(): number {
    return Math.round(this.now() - this.startedAt);
  }

  toTxt(): string {
    this.finish();
    const lines = ["Face & Action Benchmark", `generatedAt: ${this.clock().toISOString()}`, `totalMs: ${this.totalMs}`];
    for (const [k, v] of this.meta) lines.push(`${k}: ${v}`);
    lines.push("", "phasesMs:");
    for (const name of [...this.phases.keys()].sort()) lines.push(`  ${name}: ${Math.round(this.phases.get(name)!)}`);
    if (this.nativeMetrics) {
      lines.push("", "nativeMetrics:");
      for (const k of Object.keys(this.nativeMetrics).sort()) lines.push(`  ${k}: ${this.nativeMetrics[k]}`);
    }
    return lines.join("\n") + "\n";
  }
}
