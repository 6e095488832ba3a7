// The page's three project writers (settings, render-queue selections, the
// session record), the close flush over them and the export registrations,
// and the order in which a project is deleted.
import { invoke as hostInvoke } from "../host/host";
import { projectService as sessionProjects } from "../session-flow/projects";
import { localStore, WORKSPACE_OWNER_ID, type LocalStore } from "../store/local-store";
import { sessionRecordForStorage, type SessionRecord } from "../session/record";
import { saveProjectSettings, saveRenderQueueSelections, type Settings } from "../session/settings";
import { deletionGuard as defaultGuard, type DeletionGuard } from "./deletionGuard";
import { exportRegistry as defaultRegistry, type ExportRegistry } from "./registration";
import { DebouncedWriter, flushAllProjectWrites } from "./writes";

export interface SettingsItem {
  projectId: string;
  settings: Settings;
}
export interface RenderQueueItem {
  projectId: string;
  selections: Record<string, unknown>;
}
export interface SessionItem {
  projectId: string;
  record: SessionRecord;
}

export interface ProjectWritesDeps {
  store?: LocalStore;
  guard?: DeletionGuard;
  registry?: ExportRegistry;
  // Writes the project's metadata (the session record without settings).
  updateProjectMetadata(projectId: string, metadata: unknown): Promise<unknown>;
  removeProjectDataDir(projectId: string): Promise<unknown>;
  deleteLocalProject(projectId: string): Promise<unknown>;
  onError?(error: unknown): void;
}

export function createProjectWrites(deps: ProjectWritesDeps) {
  const store = deps.store ?? localStore;
  const guard = deps.guard ?? defaultGuard;
  const registry = deps.registry ?? defaultRegistry;
  const onError = deps.onError ?? ((e: unknown) => store.reportSaveFailure(e));
  const skip = (id: string) => guard.isProjectDeleted(id);
  const records = {
    getRecord: store.getRecord,
    putRecord: async (n: string, k: string, p: string, v: unknown) => void (await store.putRecord(n, k, p, v)),
  };

  const settings = new DebouncedWriter<SettingsItem>({
    debounceMs: 500,
    key: (i) => i.projectId,
    flush: (i) => saveProjectSettings(records, i.projectId, i.settings),
    onError,
    skip,
  });
  const renderQueue = new DebouncedWriter<RenderQueueItem>({
    debounceMs: 500,
    key: (i) => i.projectId,
    flush: (i) => saveRenderQueueSelections(records, i.projectId, i.selections),
    onError,
    skip,
  });
  const session = new DebouncedWriter<SessionItem>({
    debounceMs: 2000,
    key: (i) => i.projectId,
    flush: (i) => deps.updateProjectMetadata(i.projectId, sessionRecordForStorage(i.record)),
    onError,
    skip,
  });
  const writers = [session, settings, renderQueue] as const;

  return {
    settings,
    renderQueue,
    session,
    flushAll: () => flushAllProjectWrites({ session, settings, renderQueue, registrations: registry }),

    async deleteProject(projectId: string): Promise<void> {
      try {
        await Promise.all([
          guard.beginProjectDeletion(projectId),
          ...writers.map((w) => w.pause(projectId)),
          registry.waitForRegistrations(projectId),
        ]);
        await deps.removeProjectDataDir(projectId);
        await deps.deleteLocalProject(projectId);
        guard.markProjectDeleted(projectId);
        await Promise.all(writers.map((w) => w.discard(projectId)));
        registry.dropPendingRegistrations(projectId);
      } catch (error) {
        guard.cancelProjectDeletion(projectId);
        for (const w of writers) w.resume(projectId);
        throw error;
      }
    },
  };
}

export type ProjectWrites = ReturnType<typeof createProjectWrites>;

let pageWrites: ProjectWrites | null = null;

// The page's one set of project writers, over the local store and the
// project commands; made on first use.
export function projectWrites(): ProjectWrites {
  return (pageWrites ??= createProjectWrites({
    updateProjectMetadata: (projectId, metadata) => sessionProjects().update(projectId, { metadata }),
    removeProjectDataDir: (projectId) => hostInvoke("remove_trovel_project_data_dir", { projectId }),
    deleteLocalProject: (projectId) => localStore.deleteProject(projectId, WORKSPACE_OWNER_ID),
  }));
}
