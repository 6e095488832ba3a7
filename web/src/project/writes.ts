// Debounced per-project writers: bursts of changes become one write of the
// latest item, one write at most runs per project and writer, a failed item
// stays pending for the next try, and entries can be paused, resumed and
// discarded. Before the window closes every pending change and export
// registration is written; a failure keeps the window open.
import { invoke as hostInvoke, listen as hostListen } from "../host/host";
import { localStore } from "../store/local-store";
import { exportRegistry } from "./registration";

export const writesDiscardedError = () => new DOMException("Project writes were discarded.", "AbortError");

interface Entry<T> {
  pending: { item: T } | null;
  timer: ReturnType<typeof setTimeout> | null;
  inFlight: Promise<void> | null;
  paused: boolean;
  discarded: boolean;
  version: number;
  savedVersion: number;
  resumeWait: Promise<void> | null;
  releasePause: (() => void) | null;
}

export interface WriterOptions<T> {
  debounceMs: number;
  key(item: T): string;
  flush(item: T): Promise<unknown>;
  onError(error: unknown): void;
  // Items of keys this says are gone are dropped at once.
  skip?(key: string): boolean;
}

export class DebouncedWriter<T> {
  private readonly entries = new Map<string, Entry<T>>();
  constructor(private readonly options: WriterOptions<T>) {}

  private entry(key: string): Entry<T> {
    let e = this.entries.get(key);
    if (!e) {
      e = {
        pending: null,
        timer: null,
        inFlight: null,
        paused: false,
        discarded: false,
        version: 0,
        savedVersion: 0,
        resumeWait: null,
        releasePause: null,
      };
      this.entries.set(key, e);
    }
    return e;
  }

  private stage(item: T): [string, Entry<T>] {
    const key = this.options.key(item);
    const e = this.entry(key);
    e.pending = { item };
    e.version += 1;
    this.stopTimer(e);
    return [key, e];
  }

  private stopTimer(e: Entry<T>): void {
    if (e.timer !== null) clearTimeout(e.timer);
    e.timer = null;
  }

  private startTimer(key: string, e: Entry<T>): void {
    this.stopTimer(e);
    e.timer = setTimeout(() => {
      e.timer = null;
      this.run(key, e).catch(() => {});
    }, this.options.debounceMs);
  }

  private tidy(key: string, e: Entry<T>): void {
    if (!e.paused && !e.pending && !e.inFlight && e.timer === null && this.entries.get(key) === e)
      this.entries.delete(key);
  }

  private async run(key: string, e: Entry<T>): Promise<void> {
    this.stopTimer(e);
    const target = e.version;
    try {
      while (e.savedVersion < target) {
        if (e.discarded) throw writesDiscardedError();
        if (e.paused) {
          await e.resumeWait;
          continue;
        }
        if (e.inFlight) {
          await e.inFlight;
          continue;
        }
        if (!e.pending) break;
        const { item } = e.pending;
        e.pending = null;
        const version = e.version;
        const write = (async () => {
          try {
            await this.options.flush(item);
            e.savedVersion = Math.max(e.savedVersion, version);
          } catch (error) {
            if (!e.pending && !e.discarded) e.pending = { item };
            try {
              this.options.onError(error);
            } catch {
              // The notice's own failure changes nothing.
            }
            throw error;
          } finally {
            e.inFlight = null;
          }
        })();
        e.inFlight = write;
        await write;
      }
    } finally {
      this.tidy(key, e);
    }
  }

  schedule(item: T): void {
    if (this.options.skip?.(this.options.key(item))) return;
    const [key, e] = this.stage(item);
    if (!e.paused) this.startTimer(key, e);
  }

  scheduleImmediate(item: T): Promise<void> {
    if (this.options.skip?.(this.options.key(item))) return Promise.resolve();
    const [key, e] = this.stage(item);
    return this.run(key, e);
  }

  async flush(): Promise<void> {
    const runs = [...this.entries].filter(([, e]) => !e.paused).map(([key, e]) => this.run(key, e));
    const settled = await Promise.allSettled(runs);
    const failed = settled.find((s) => s.status === "rejected");
    if (failed) throw (failed as PromiseRejectedResult).reason;
  }

  async pause(key: string): Promise<void> {
    const e = this.entry(key);
    if (!e.paused) {
      e.paused = true;
      e.resumeWait = new Promise<void>((resolve) => (e.releasePause = resolve));
    }
    this.stopTimer(e);
    await e.inFlight?.catch(() => {});
  }

  resume(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    e.paused = false;
    e.releasePause?.();
    e.releasePause = null;
    e.resumeWait = null;
    if (e.pending) this.startTimer(key, e);
    else this.tidy(key, e);
  }

  async discard(key: string): Promise<void> {
    await this.pause(key);
    const e = this.entry(key);
    e.pending = null;
    e.discarded = true;
    e.releasePause?.();
    e.releasePause = null;
    if (this.entries.get(key) === e) this.entries.delete(key);
  }

  // Keys with work or a pause, for tests and diagnostics.
  keys(): string[] {
    return [...this.entries.keys()];
  }
}

// ---- The page's writers and the close flush ----

export interface Flushable {
  flush(): Promise<void>;
}

export interface ProjectWriters {
  session: Flushable;
  settings: Flushable;
  renderQueue: Flushable;
  registrations: { retryPendingRegistrations(projectId?: string): Promise<unknown> };
}

export async function flushAllProjectWrites(w: ProjectWriters): Promise<void> {
  const settled = await Promise.allSettled([
    w.session.flush(),
    w.settings.flush(),
    w.renderQueue.flush(),
    w.registrations.retryPendingRegistrations(),
  ]);
  const failed = settled.find((s) => s.status === "rejected");
  if (failed) throw (failed as PromiseRejectedResult).reason;
}

export interface CloseWindow {
  // Asks the host to hand close requests of the main window to the page.
  onCloseRequested(handler: () => void): Promise<unknown>;
  destroy(): Promise<unknown>;
}

export const CLOSE_REQUESTED_EVENT = "window://close-requested";

export const hostCloseWindow: CloseWindow = {
  async onCloseRequested(handler) {
    await hostListen(CLOSE_REQUESTED_EVENT, () => handler());
    await hostInvoke("plugin:event|listen", { event: CLOSE_REQUESTED_EVENT });
  },
  destroy: () => hostInvoke("plugin:window|destroy"),
};

export interface CloseGuardOptions {
  flush(): Promise<void>;
  reportFailure(error: unknown): void;
  window?: CloseWindow;
  target?: Pick<Window, "addEventListener"> & { document?: Pick<Document, "addEventListener" | "visibilityState"> };
}

let installed = false;

// The close handler; exported for tests, installed once per page by
// installCloseGuard.
export function createCloseGuard(options: CloseGuardOptions) {
  let closing = false;
  const flushQuietly = () => options.flush().catch((e) => options.reportFailure(e));
  const onCloseRequested = async () => {
    if (closing) return;
    closing = true;
    try {
      await options.flush();
      await options.window?.destroy();
    } catch (e) {
      options.reportFailure(e);
    } finally {
      closing = false;
    }
  };
  return { flushQuietly, onCloseRequested, isClosing: () => closing };
}

export function installCloseGuard(options: CloseGuardOptions): void {
  if (installed) return;
  installed = true;
  const guard = createCloseGuard(options);
  const target = options.target ?? (globalThis as unknown as CloseGuardOptions["target"]);
  target?.addEventListener("beforeunload", () => void guard.flushQuietly());
  target?.document?.addEventListener("visibilitychange", () => {
    if (target.document?.visibilityState === "hidden") void guard.flushQuietly();
  });
  options.window?.onCloseRequested(() => void guard.onCloseRequested()).catch(() => {});
}

export const reportSaveFailure = (error: unknown) => localStore.reportSaveFailure(error);
export { exportRegistry };
