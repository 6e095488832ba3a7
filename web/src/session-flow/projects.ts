// The clip projects of the local workspace: the paged list with each clip
// project's pipeline summary, create, update and delete through the local
// store, each project's media list, and finding a project's source video
// again when it is reopened.
import { invoke as hostInvoke } from "../host/host";
import {
  hasNativePath,
  isAbsolutePath,
  makeNativeFile,
  mediaUrlFor,
  nativePathOf,
  playbackUrlFor,
  readVideoDuration,
} from "../media/mediaSource";
import { initialSessionRecord, readSessionRecord } from "../session/record";
import { STEPS_NAMESPACE } from "./steps";
import { isObject } from "../shared/records";
import {
  createLocalStore,
  localStore,
  WORKSPACE_OWNER_ID,
  type Invoke,
  type LocalStore,
  type Project,
} from "../store/local-store";

export const PROJECT_STATE_NAMESPACE = "project-state";
const NATIVE_PATH_DB = "halvex-local-media-sources";
export const PIPELINE_STEPS = ["confirm_range", "transcribe", "analyze_faces", "analyze_subjects", "preview_ready"];

export interface PipelineSummary {
  completedSteps: number;
  totalSteps: number;
}

// How many of the pipeline's steps a project's step records mark completed.
export function pipelineSummary(record: unknown): PipelineSummary {
  const steps = Array.isArray(record) ? record : [];
  const done = new Set(steps.filter((s) => isObject(s) && s.status === "completed").map((s) => s.stepKey));
  return { completedSteps: PIPELINE_STEPS.filter((k) => done.has(k)).length, totalSteps: PIPELINE_STEPS.length };
}

export interface ProjectRecord {
  id: string;
  name: string;
  description: string | null;
  status: string;
  projectType: string;
  metadata: unknown;
  createdAt: string;
  updatedAt: string;
  user: null;
  videos: unknown[];
  storageLocation: string;
  localDirectoryPath: string | null;
  projectThumbnailBase64?: string | null;
  thumbnailTimestamp?: number | null;
  thumbnailManuallySet?: boolean;
  thumbnailLastUpdated?: string | null;
  trovelPipelineSummary?: PipelineSummary;
  [k: string]: unknown;
}

export interface MediaEntry {
  id: string;
  fileType: "video";
  name: string;
  relativePath: string;
  storageType: "filesystem";
  duration: number;
  fileSizeBytes: number;
  width: number;
  height: number;
  metadata: { type: string; resolution: string; sourceNativePath?: string };
}

export interface MediaFile {
  id: string;
  name: string;
  relativePath: string;
  duration: number;
  width: number;
  height: number;
  sourcePath: string | null;
  fileType: "video";
}

const notFound = (id: string) => new Error(`Local project ${id} was not found.`);

export function sanitiseRelativePath(path: string): string {
  if (!path) return "";
  if (/^[A-Za-z]:[\\/]/.test(path) || path.includes("\\")) return path.split(/[\\/]/).filter(Boolean).pop() ?? "";
  return path.replace(/\.{2,}\//g, "").replace(/^\/+/, "");
}

// Per-machine record of native paths by media file id, in the page's
// indexed database; absent where the page has none.
export interface NativePathStore {
  get(id: string): Promise<{ kind: "native-path"; fileName: string; fileType: "video"; path: string } | null>;
  put(id: string, record: { kind: "native-path"; fileName: string; fileType: "video"; path: string }): Promise<void>;
}

let dbPromise: Promise<IDBDatabase | null> | null = null;
function openDb(): Promise<IDBDatabase | null> {
  dbPromise ??= new Promise((resolve) => {
    if (typeof indexedDB === "undefined") return resolve(null);
    const req = indexedDB.open(NATIVE_PATH_DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore("sources");
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => resolve(null);
  });
  return dbPromise;
}

export const indexedNativePaths: NativePathStore = {
  async get(id) {
    const db = await openDb();
    if (!db) return null;
    return new Promise((resolve) => {
      const req = db.transaction("sources").objectStore("sources").get(id);
      req.onsuccess = () =>
        resolve(isObject(req.result) && typeof req.result.path === "string" ? (req.result as never) : null);
      req.onerror = () => resolve(null);
    });
  },
  async put(id, record) {
    const db = await openDb();
    if (!db) return;
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction("sources", "readwrite");
      tx.objectStore("sources").put(record, id);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  },
};

export interface ProjectServiceDeps {
  // The project and record commands; by default the page's store, else a
  // store over `invoke`.
  store?: LocalStore;
  // The other commands (the file dialog, opening the projects folder).
  invoke?: Invoke;
  nativePaths?: NativePathStore;
  pickFile?: () => Promise<string | null>;
  now?: () => Date;
}

async function systemPickFile(invoke: Invoke): Promise<string | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
    multiple: false,
    filters: [{ name: "Video", extensions: ["mp4", "webm", "mov", "mkv", "avi", "m4v"] }],
  });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

export function createProjectService(deps: ProjectServiceDeps = {}) {
  const invoke = deps.invoke ?? hostInvoke;
  const store = deps.store ?? (deps.invoke ? createLocalStore(deps.invoke) : localStore);
  const nativePaths = deps.nativePaths ?? indexedNativePaths;
  const now = deps.now ?? (() => new Date());
  const pickedFiles = new Map<string, File>();
  const folders = new Map<string, unknown>();

  const getRecord = (namespace: string, key: string) => store.getRecord(namespace, key);
  const putRecord = (namespace: string, key: string, projectId: string, payload: unknown) =>
    store.putRecord(namespace, key, projectId, payload);

  // The store checks a project's shape; the record keeps every field it has.
  const get = async (id: string) => (await store.getProject(id, WORKSPACE_OWNER_ID)) as ProjectRecord | null;
  const put = async (project: ProjectRecord) =>
    (await store.putProject(WORKSPACE_OWNER_ID, project as Project)) as ProjectRecord;

  async function loadState(projectId: string): Promise<{ mediaFiles: MediaEntry[] }> {
    const v = await getRecord(PROJECT_STATE_NAMESPACE, projectId);
    return {
      mediaFiles:
        isObject(v) && Array.isArray(v.mediaFiles) ? (v.mediaFiles.filter(isObject) as unknown as MediaEntry[]) : [],
    };
  }

  async function patchState(
    projectId: string,
    patch: {
      mediaFiles?: { add?: MediaEntry[]; update?: (Partial<MediaEntry> & { id: string })[]; remove?: string[] };
    },
  ): Promise<void> {
    if (!patch.mediaFiles) return;
    const { add = [], update = [], remove = [] } = patch.mediaFiles;
    let list = (await loadState(projectId)).mediaFiles.filter((m) => !remove.includes(m.id));
    for (const entry of add) {
      if (!entry.id) continue;
      const at = list.findIndex((m) => m.id === entry.id);
      if (at >= 0) list[at] = entry;
      else list.push(entry);
    }
    list = list.map((m) => {
      const u = update.find((x) => x.id === m.id);
      return u ? { ...m, ...u } : m;
    });
    await putRecord(PROJECT_STATE_NAMESPACE, projectId, projectId, { mediaFiles: list });
  }

  async function locateSourceFile(
    mediaFile: MediaFile,
    onPhase?: (title: string, detail: string) => void,
  ): Promise<File | null> {
    const phase = (detail: string) => onPhase?.("Locating source video", detail);
    if (mediaFile.sourcePath && isAbsolutePath(mediaFile.sourcePath)) {
      phase("Using saved native path from project metadata");
      return makeNativeFile(mediaFile.sourcePath, mediaFile.name);
    }
    const picked = pickedFiles.get(mediaFile.id);
    if (picked) return picked;
    phase("Checking local media cache");
    const stored = await nativePaths.get(mediaFile.id).catch(() => null);
    if (stored?.path) return makeNativeFile(stored.path, stored.fileName || mediaFile.name);
    phase("Prompting for source file");
    const path = await (deps.pickFile ?? (() => systemPickFile(invoke)))();
    if (!path) return null;
    const name = path.split(/[\\/]/).pop() ?? mediaFile.name;
    await nativePaths
      .put(mediaFile.id, { kind: "native-path", fileName: name, fileType: "video", path })
      .catch(() => undefined);
    return makeNativeFile(path, name);
  }

  return {
    async getAll(
      page = 1,
      limit = 10,
      search = "",
      projectType?: string,
      sortBy: "updatedAt" | "createdAt" = "updatedAt",
    ): Promise<{ data: ProjectRecord[]; total: number }> {
      const answer = await store.listProjects({
        ownerId: WORKSPACE_OWNER_ID,
        page,
        limit,
        search,
        projectType,
        sortBy,
      });
      const data = await Promise.all(
        (answer.data as ProjectRecord[]).map(async (p) => {
          if (p.projectType !== "trovel") return p;
          const steps = await getRecord(STEPS_NAMESPACE, p.id).catch(() => null);
          return { ...p, trovelPipelineSummary: pipelineSummary(steps) };
        }),
      );
      return { data, total: answer.total };
    },
    async getById(id: string): Promise<ProjectRecord> {
      const p = await get(id);
      if (!p) throw notFound(id);
      return p;
    },
    async create(input: Partial<ProjectRecord> & { name: string }): Promise<ProjectRecord> {
      const stamp = now().toISOString();
      return put({
        id: crypto.randomUUID(),
        name: input.name,
        description: input.description ?? null,
        status: "draft",
        projectType: input.projectType ?? "trovel",
        metadata: input.metadata ?? null,
        createdAt: stamp,
        updatedAt: stamp,
        user: null,
        videos: [],
        storageLocation: input.storageLocation ?? "local",
        localDirectoryPath: input.localDirectoryPath ?? null,
      });
    },
    async update(id: string, patch: Partial<ProjectRecord>): Promise<ProjectRecord> {
      const p = await get(id);
      if (!p) throw notFound(id);
      return put({ ...p, ...patch, id, updatedAt: now().toISOString() });
    },
    // Only the record; a clip project's data folder and writes go through
    // the page's project writers first.
    async delete(id: string): Promise<void> {
      await store.deleteProject(id, WORKSPACE_OWNER_ID);
    },
    async openProjectsFolder(): Promise<void> {
      await invoke("open_trovel_projects_dir");
    },
    async updateThumbnail(id: string, t: { thumbnailBase64: string; timestamp: number; isManual: boolean }) {
      const p = await get(id);
      if (!p) throw notFound(id);
      const stamp = now().toISOString();
      return put({
        ...p,
        projectThumbnailBase64: t.thumbnailBase64,
        thumbnailTimestamp: t.timestamp,
        thumbnailManuallySet: t.isManual,
        thumbnailLastUpdated: stamp,
        updatedAt: stamp,
      });
    },
    loadState,
    patchState,
    async createTrovelProject(
      input: { name: string; description?: string; localDirectory?: { name: string } | null },
      saveSettings?: (projectId: string) => Promise<void>,
    ) {
      const project = await this.create({
        name: input.name.trim(),
        description: input.description?.trim() || "Kelvra Trovel project",
        projectType: "trovel",
        storageLocation: "local",
        localDirectoryPath: input.localDirectory?.name ?? null,
        metadata: initialSessionRecord(),
      });
      if (input.localDirectory) folders.set(project.id, input.localDirectory);
      await saveSettings?.(project.id).catch(() => undefined);
      return project;
    },
    async addSourceVideo(project: { id: string }, file: File, options: { onProgress?: (p: number) => void } = {}) {
      const report = options.onProgress ?? (() => {});
      report(0.02);
      report(0.15);
      const path = nativePathOf(file);
      let duration: number;
      let size: { width: number; height: number };
      if (path) {
        const url = await playbackUrlFor(file);
        await mediaUrlFor(file);
        [duration, size] = await Promise.all([nativeDuration(invoke, path, file, url), readNativeSize(url)]);
      } else {
        // The media library is loaded only for a file that has to be read.
        const { readVideoSize } = await import("../media/mediaInput");
        [duration, size] = await Promise.all([readVideoDuration(file), readVideoSize(file)]);
      }
      report(0.25);
      const id = crypto.randomUUID();
      const nativePath = path && isAbsolutePath(path) ? path : null;
      const mediaFile: MediaFile = {
        id,
        name: file.name,
        relativePath: sanitiseRelativePath(file.name),
        duration,
        ...size,
        sourcePath: nativePath,
        fileType: "video",
      };
      const entry: MediaEntry = {
        id,
        fileType: "video",
        name: file.name,
        relativePath: mediaFile.relativePath,
        storageType: "filesystem",
        duration,
        fileSizeBytes: hasNativePath(file) ? 0 : file.size,
        width: size.width,
        height: size.height,
        metadata: {
          type: file.type || "video/mp4",
          resolution: `${size.width}x${size.height}`,
          ...(nativePath ? { sourceNativePath: nativePath } : {}),
        },
      };
      await patchState(project.id, { mediaFiles: { add: [entry] } });
      report(0.95);
      if (nativePath)
        await nativePaths
          .put(id, { kind: "native-path", fileName: file.name, fileType: "video", path: nativePath })
          .catch(() => undefined);
      else pickedFiles.set(id, file);
      report(1);
      return { mediaFileId: id, duration, mediaFile };
    },
    locateSourceFile,
    async resolveProjectSource(
      project: ProjectRecord,
      mediaFileId: string | null,
      options: { onPhase?: (title: string, detail: string) => void } = {},
    ) {
      const phase = (detail: string) => options.onPhase?.("Locating source video", detail);
      const metadata = isObject(project.metadata) ? project.metadata : {};
      const wanted = mediaFileId ?? readSessionRecord(project.metadata).sourceMediaFileId;
      phase("Loading project sync state from server");
      let mediaFile: MediaFile | null = null;
      try {
        const { mediaFiles } = await loadState(project.id);
        const entry = mediaFiles.find((m) => m.id === wanted) ?? mediaFiles[0];
        if (entry) {
          mediaFile = {
            id: entry.id,
            name: entry.name,
            relativePath: entry.relativePath,
            duration: entry.duration || 0,
            width: entry.width || 1920,
            height: entry.height || 1080,
            sourcePath: entry.metadata?.sourceNativePath ?? null,
            fileType: "video",
          };
        }
      } catch {
        // The project metadata below still names the source.
      }
      if (!mediaFile) {
        if (!wanted) return null;
        phase("Reading project metadata");
        const text = (k: string, d: string) => (typeof metadata[k] === "string" ? (metadata[k] as string) : d);
        const n = (k: string, d: number) => (typeof metadata[k] === "number" ? (metadata[k] as number) : d);
        mediaFile = {
          id: wanted,
          name: text("sourceFileName", "source.mp4"),
          relativePath: text("sourceFileName", "source.mp4"),
          duration: n("sourceDuration", 0),
          width: n("sourceWidth", 1920),
          height: n("sourceHeight", 1080),
          sourcePath: typeof metadata.sourceNativePath === "string" ? metadata.sourceNativePath : null,
          fileType: "video",
        };
      }
      const file = await locateSourceFile(mediaFile, options.onPhase);
      if (!file) return null;
      phase("Registering playable media URL");
      const native = nativePathOf(file) ?? mediaFile.sourcePath;
      const sourceUrl = native
        ? await playbackUrlFor(makeNativeFile(native, mediaFile.name))
        : await playbackUrlFor(file);
      return { mediaFile, file, sourceUrl };
    },
    sanitiseRelativePath,
    projectFolderHandle: (projectId: string) => folders.get(projectId),
  };
}
export type ProjectService = ReturnType<typeof createProjectService>;

// The duration as the native side reads the file: the web view's player
// misreads some containers (an MPEG-TS that starts at 1.4 s on its own clock
// comes back as a second or two), and the clip range, trim and render all
// count on the native side's clock. The player's own reading stands in when
// the probe fails.
async function nativeDuration(invoke: Invoke, filePath: string, file: File, url: string): Promise<number> {
  try {
    const probe = await invoke<{ durationSec?: unknown }>("probe_trovel_render_source", {
      filePath,
      segments: null,
      listFrames: false,
    });
    const d = probe?.durationSec;
    if (typeof d === "number" && Number.isFinite(d) && d > 0) return d;
  } catch {
    // The player below gives its reading, or its own error.
  }
  return readVideoDuration(file, url);
}

function readNativeSize(url: string): Promise<{ width: number; height: number }> {
  const video = document.createElement("video");
  video.preload = "metadata";
  return new Promise<{ width: number; height: number }>((resolve, reject) => {
    video.onloadedmetadata = () => resolve({ width: video.videoWidth, height: video.videoHeight });
    video.onerror = () => reject(new Error("Could not read native video dimensions."));
    video.src = url;
  }).finally(() => {
    video.removeAttribute("src");
    video.load();
  });
}

let shared: ProjectService | null = null;
export const projectService = (): ProjectService => (shared ??= createProjectService());
