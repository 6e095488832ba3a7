// The interface's one gateway to the native project and record commands:
// fixed argument shapes, identical reads in flight shared, the records of the
// remembered account, and the shared notice when saving fails.
import { z } from "zod";
import { invoke as hostInvoke } from "../host/host";
import { captureException } from "../shell/crash-report";
import { notify } from "../theme/toasts";
import type { CommandName } from "../host/commands";

export const WORKSPACE_OWNER_ID = "halvex-local-workspace-v1";

export type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;

export const projectSchema = z.looseObject({
  id: z.string(),
  name: z.string(),
  description: z.string().nullish(),
  projectType: z.string().nullish(),
  payload: z.unknown().optional(),
  createdAt: z.union([z.string(), z.number()]).nullish(),
  updatedAt: z.union([z.string(), z.number()]).nullish(),
});
export type Project = z.infer<typeof projectSchema>;

export const projectPageSchema = z.object({
  data: z.array(projectSchema),
  total: z.number(),
  // The native list answers {data, total}; page and limit are echoes.
  page: z.number().optional(),
  limit: z.number().optional(),
});
export type ProjectPage = z.infer<typeof projectPageSchema>;

export interface ProjectQuery {
  ownerId: string;
  page: number;
  limit: number;
  search?: string;
  projectType?: string;
  sortBy?: "updatedAt" | "createdAt";
}

const activeState = z.object({ activeUserId: z.string().min(1) });
const profileSchema = z.looseObject({ id: z.string() });
export type Profile = z.infer<typeof profileSchema>;

// The answer of a conditional record write.
export interface RecordSwap {
  written: boolean;
  current: unknown;
}

export const SAVE_NOTICE_INTERVAL_MS = 10_000;
const FULL_DISK = /disk is full|database or disk is full|SQLITE_FULL|quota/i;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export function createLocalStore(invoke: Invoke = hostInvoke, now: () => number = Date.now) {
  const inFlight = new Map<string, Promise<unknown>>();
  let lastSaveNotice = Number.NEGATIVE_INFINITY;

  // Identical reads share one command while it is in flight; nothing is
  // kept once it settles.
  function shared<T>(key: unknown[], run: () => Promise<T>): Promise<T> {
    const id = JSON.stringify(key);
    const pending = inFlight.get(id);
    if (pending) return pending as Promise<T>;
    const promise = run();
    inFlight.set(id, promise);
    const forget = () => {
      if (inFlight.get(id) === promise) inFlight.delete(id);
    };
    promise.then(forget, forget);
    return promise;
  }

  const store = {
    getRecord<T = unknown>(namespace: string, key: string): Promise<T | null> {
      return shared(["local_record_get", namespace, key], async () => {
        const value = await invoke<T | null>("local_record_get", { namespace, key });
        return value ?? null;
      });
    },
    putRecord<T = unknown>(namespace: string, key: string, projectId: string | null, payload: T): Promise<T> {
      return invoke<T>("local_record_put", { namespace, key, projectId, payload });
    },
    // Stores the payload only while the record still holds `expected` (null:
    // no record), reading and writing in one transaction; `current` is what
    // the record holds afterwards, for a refused writer to start again from.
    putRecordIfUnchanged<T = unknown>(
      namespace: string,
      key: string,
      projectId: string | null,
      expected: unknown,
      payload: T,
    ): Promise<RecordSwap> {
      return invoke<RecordSwap>("local_record_put_if_unchanged", { namespace, key, projectId, expected, payload });
    },
    async deleteRecord(namespace: string, key: string): Promise<void> {
      await invoke("local_record_delete", { namespace, key });
    },
    getProject(id: string, ownerId: string): Promise<Project | null> {
      return shared(["local_project_get", id, ownerId], async () => {
        const value = await invoke("local_project_get", { id, ownerId });
        return value == null ? null : projectSchema.parse(value);
      });
    },
    async putProject(ownerId: string, project: Project): Promise<Project> {
      return projectSchema.parse(await invoke("local_project_put", { ownerId, project }));
    },
    listProjects(query: ProjectQuery): Promise<ProjectPage> {
      const key = [
        "local_project_list",
        query.ownerId,
        query.page,
        query.limit,
        query.search ?? "",
        query.projectType ?? "",
        query.sortBy ?? "updatedAt",
      ];
      return shared(key, async () => projectPageSchema.parse(await invoke("local_project_list", { query })));
    },
    async deleteProject(id: string, ownerId: string): Promise<void> {
      await invoke("local_project_delete", { id, ownerId });
    },

    async saveActiveProfile(user: Profile): Promise<void> {
      await store.putRecord("auth-profile", user.id, null, user);
      await store.putRecord("auth-state", "active", null, { activeUserId: user.id });
    },
    async loadActiveProfile(): Promise<Profile | null> {
      const state = activeState.safeParse(await store.getRecord("auth-state", "active"));
      if (!state.success) return null;
      const profile = profileSchema.safeParse(await store.getRecord("auth-profile", state.data.activeUserId));
      return profile.success ? profile.data : null;
    },
    async clearActiveProfile(): Promise<void> {
      await store.deleteRecord("auth-state", "active");
    },

    // One notice per 10 s however many saves fail.
    reportSaveFailure(error: unknown): void {
      const t = now();
      if (t - lastSaveNotice < SAVE_NOTICE_INTERVAL_MS) return;
      lastSaveNotice = t;
      const description = FULL_DISK.test(messageOf(error))
        ? "Free disk space, then retry saving or closing the project. Keep the app open to preserve pending changes."
        : "Changes are still pending. Check storage access, then retry saving or closing the project.";
      notify.error("Could not save project", description, { duration: 10_000 });
      captureException(error, { tags: { feature: "trovel-persistence" } });
    },
  };
  return store;
}

export type LocalStore = ReturnType<typeof createLocalStore>;

// The page's store client.
export const localStore: LocalStore = createLocalStore();
