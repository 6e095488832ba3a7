// Deleting a project must not race its own work: new work for a project
// under deletion is refused, and its running tasks are aborted and awaited
// before the deletion goes on.

export const projectDeletedError = () => new DOMException("Project is being deleted.", "AbortError");

interface Task {
  controller: AbortController;
  done: Promise<unknown>;
}

export function createDeletionGuard() {
  const deleting = new Set<string>();
  const deleted = new Set<string>();
  const tasks = new Map<string, Set<Task>>();

  const guard = {
    isProjectDeleted: (id: string) => deleted.has(id),
    isProjectBlocked: (id: string) => deleting.has(id) || deleted.has(id),
    assertProjectWritable(id: string): void {
      if (deleting.has(id) || deleted.has(id)) throw projectDeletedError();
    },
    async runProjectTask<T>(
      id: string,
      signal: AbortSignal | undefined,
      task: (signal: AbortSignal) => Promise<T>,
    ): Promise<T> {
      guard.assertProjectWritable(id);
      const controller = new AbortController();
      const forward = () => controller.abort(signal?.reason);
      if (signal?.aborted) forward();
      else signal?.addEventListener("abort", forward, { once: true });
      let set = tasks.get(id);
      if (!set) tasks.set(id, (set = new Set()));
      const run = (async () => {
        if (controller.signal.aborted)
          throw controller.signal.reason ?? new DOMException("Conversion aborted", "AbortError");
        return task(controller.signal);
      })();
      const entry: Task = { controller, done: run.catch(() => {}) };
      set.add(entry);
      try {
        return await run;
      } finally {
        signal?.removeEventListener("abort", forward);
        set.delete(entry);
        if (set.size === 0 && tasks.get(id) === set) tasks.delete(id);
      }
    },
    async beginProjectDeletion(id: string): Promise<void> {
      deleting.add(id);
      const running = [...(tasks.get(id) ?? [])];
      for (const t of running) t.controller.abort(projectDeletedError());
      await Promise.all(running.map((t) => t.done));
    },
    cancelProjectDeletion(id: string): void {
      deleting.delete(id);
    },
    markProjectDeleted(id: string): void {
      deleted.add(id);
      deleting.delete(id);
    },
  };
  return guard;
}

export type DeletionGuard = ReturnType<typeof createDeletionGuard>;

export const deletionGuard: DeletionGuard = createDeletionGuard();
