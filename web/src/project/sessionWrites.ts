// The way an open clip session writes its project: record writes run one
// after another per project as tasks of the deletion guard, and the session
// record goes through the page's session-record writer. A deletion that
// begins waits for the writes it finds running; any write after that is
// refused, and the user is told that the change was not saved.
import { markExpected } from "../media/log";
import type { SessionRecord } from "../session/record";
import type { ProjectWriteGate } from "../session-flow/services";
import { notify } from "../theme/toasts";
import { deletionGuard as defaultGuard, projectDeletedError, type DeletionGuard } from "./deletionGuard";
import { projectWrites, type ProjectWrites } from "./projectWrites";
import { writesDiscardedError } from "./writes";

export const WRITE_REFUSED_TITLE = "Change not saved";
export const WRITE_REFUSED_TEXT = "This project is being deleted, so the change was not saved.";
// One notice for a burst of refused writes.
const NOTICE_INTERVAL_MS = 5000;

const refusalTexts = new Set([projectDeletedError().message, writesDiscardedError().message]);
export const isWriteRefusal = (error: unknown) =>
  error instanceof DOMException && error.name === "AbortError" && refusalTexts.has(error.message);

export interface SessionWriteGateDeps {
  guard?: DeletionGuard;
  writers?: () => Pick<ProjectWrites, "session">;
  notice?: (title: string, text: string) => void;
  now?: () => number;
}

export function createSessionWriteGate(deps: SessionWriteGateDeps = {}): ProjectWriteGate {
  const guard = deps.guard ?? defaultGuard;
  const writers = deps.writers ?? projectWrites;
  const notice = deps.notice ?? ((title, text) => notify.warning(title, text, { duration: 8000 }));
  const now = deps.now ?? Date.now;
  let lastNotice = -Infinity;
  const chains = new Map<string, Promise<unknown>>();

  // A refusal is told to the user (once for a burst) and is no fault: the
  // callers that log it log it at info.
  const told = (error: unknown): never => {
    if (!isWriteRefusal(error)) throw error;
    if (now() - lastNotice >= NOTICE_INTERVAL_MS) {
      lastNotice = now();
      notice(WRITE_REFUSED_TITLE, WRITE_REFUSED_TEXT);
    }
    throw markExpected(error);
  };

  // The project's writes one after another; a failed one does not stop the
  // ones queued after it.
  function onChain<T>(projectId: string, run: () => Promise<T>): Promise<T> {
    const next = (chains.get(projectId) ?? Promise.resolve()).then(run, run);
    const settled = next.catch(() => undefined);
    chains.set(projectId, settled);
    void settled.then(() => {
      if (chains.get(projectId) === settled) chains.delete(projectId);
    });
    return next;
  }

  return {
    run<T>(projectId: string, write: () => Promise<T>): Promise<T> {
      return guard
        .runProjectTask(projectId, undefined, (signal) =>
          onChain(projectId, async () => {
            // A write still queued when the deletion began is not started.
            if (signal.aborted) throw signal.reason;
            return write();
          }),
        )
        .catch(told);
    },
    scheduleSessionRecord(projectId: string, record: SessionRecord): void {
      try {
        guard.assertProjectWritable(projectId);
      } catch (error) {
        try {
          told(error);
        } catch {
          // Told; a scheduled write has no caller to fail.
        }
        return;
      }
      writers().session.schedule({ projectId, record });
    },
    async writeSessionRecord(projectId: string, record: SessionRecord): Promise<void> {
      try {
        guard.assertProjectWritable(projectId);
        await writers().session.scheduleImmediate({ projectId, record });
      } catch (error) {
        told(error);
      }
    },
    flushSessionRecords: () => writers().session.flush().catch(told),
  };
}

let pageGate: ProjectWriteGate | null = null;

// The page's one gate, over its project writers and deletion guard.
export function sessionWriteGate(): ProjectWriteGate {
  return (pageGate ??= createSessionWriteGate());
}
