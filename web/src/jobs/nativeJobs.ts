// Native jobs as seen from the page: a job is started with one command and
// then reports through job messages ({sessionId, jobId, sequence, message})
// that the native side delivers through the host (setNativeJobDispatch).
// Messages may arrive out of order; each job puts them back in sequence order
// and settles once, on its result or error, an abort, a failing progress
// callback or a failing start command.

import { invoke as hostInvoke, setNativeJobDispatch } from "../host/host";
import type { CommandName } from "../host/commands";

export interface JobMessage {
  sessionId: string;
  jobId: string;
  sequence: number;
  message: { type: string; payload: unknown };
}

interface JobHandler {
  nextSequence: number;
  pending: Map<number, JobMessage>;
  receive(message: JobMessage): void;
}

interface JobGlobals {
  __HALVEX_FRONTEND_SESSION_ID__?: string;
  __HALVEX_NATIVE_JOB_HANDLERS__?: Map<string, JobHandler>;
  __HALVEX_FRONTEND_READY__?: Promise<unknown>;
}

export class NativeJobError extends Error {
  readonly code?: string;
  readonly fatal?: boolean;
  constructor(payload: { message?: unknown; code?: unknown; fatal?: unknown }) {
    super(typeof payload?.message === "string" ? payload.message : String(payload?.message ?? "Native job failed"));
    this.name = "NativeJobError";
    if (typeof payload?.code === "string") this.code = payload.code;
    if (typeof payload?.fatal === "boolean") this.fatal = payload.fatal;
  }
}

// The error every cancellable operation fails with once its signal fires.
export function abortError(): DOMException {
  return new DOMException("Conversion aborted", "AbortError");
}

function randomId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;

export interface RunNativeJob {
  jobId: string;
  startCommand: CommandName;
  args?: Record<string, unknown>;
  signal?: AbortSignal;
  onProgress?: (payload: unknown) => void;
  // Called once the start command has answered, while the job runs.
  onStarted?: () => void;
}

export interface NativeJobClient {
  getFrontendSessionId(): string;
  ensureFrontendReady(): Promise<unknown>;
  runNativeJob<R = unknown>(request: RunNativeJob): Promise<R>;
  // The dispatch function the native side calls.
  dispatch(message: JobMessage): void;
}

// A client over the given command channel and page-global scope (the window).
export function createNativeJobClient(invoke: Invoke, scope: object = globalThis): NativeJobClient {
  const g = scope as JobGlobals;

  const getFrontendSessionId = () => (g.__HALVEX_FRONTEND_SESSION_ID__ ??= `frontend-${randomId()}`);
  const handlers = () => (g.__HALVEX_NATIVE_JOB_HANDLERS__ ??= new Map());

  const dispatch = (message: JobMessage) => {
    if (!message || message.sessionId !== getFrontendSessionId()) return;
    handlers().get(message.jobId)?.receive(message);
  };
  const install = () => {
    setNativeJobDispatch(dispatch, scope);
  };

  const ensureFrontendReady = () => {
    install();
    if (!g.__HALVEX_FRONTEND_READY__) {
      const ready = invoke("frontend_ready", { sessionId: getFrontendSessionId() }).catch((e: unknown) => {
        if (g.__HALVEX_FRONTEND_READY__ === ready) delete g.__HALVEX_FRONTEND_READY__;
        throw e;
      });
      g.__HALVEX_FRONTEND_READY__ = ready;
    }
    return g.__HALVEX_FRONTEND_READY__;
  };

  const cancel = (sessionId: string, jobId: string) => {
    invoke("cancel_trovel_native_job", { sessionId, jobId }).catch(() => {});
  };

  async function runNativeJob<R = unknown>(request: RunNativeJob): Promise<R> {
    const { jobId, startCommand, args = {}, signal, onProgress, onStarted } = request;
    await ensureFrontendReady();
    if (signal?.aborted) throw abortError();
    const sessionId = getFrontendSessionId();
    const table = handlers();

    return new Promise<R>((resolve, reject) => {
      let settled = false;
      const onAbort = () => {
        cancel(sessionId, jobId);
        settle(() => reject(abortError()));
      };
      const cleanup = () => {
        if (table.get(jobId) === handler) table.delete(jobId);
        signal?.removeEventListener("abort", onAbort);
      };
      const settle = (action: () => void) => {
        if (settled) return;
        settled = true;
        cleanup();
        action();
      };

      const handler: JobHandler = {
        nextSequence: 0,
        pending: new Map(),
        receive(message) {
          if (settled || message.sequence < handler.nextSequence) return;
          handler.pending.set(message.sequence, message);
          while (!settled && handler.pending.has(handler.nextSequence)) {
            const next = handler.pending.get(handler.nextSequence)!;
            handler.pending.delete(handler.nextSequence);
            handler.nextSequence += 1;
            const { type, payload } = next.message;
            if (type === "progress") {
              try {
                onProgress?.(payload);
              } catch (e) {
                cancel(sessionId, jobId);
                settle(() => reject(e));
              }
            } else if (type === "result") {
              settle(() => resolve(payload as R));
            } else {
              settle(() => reject(new NativeJobError((payload ?? {}) as Record<string, unknown>)));
            }
          }
        },
      };
      table.set(jobId, handler);
      signal?.addEventListener("abort", onAbort, { once: true });
      invoke(startCommand, { ...args, sessionId, jobId }).then(
        () => {
          if (!settled) onStarted?.();
        },
        (e: unknown) => settle(() => reject(e)),
      );
    });
  }

  install();
  return { getFrontendSessionId, ensureFrontendReady, runNativeJob, dispatch };
}

const client = createNativeJobClient(hostInvoke, globalThis);

export const getFrontendSessionId = client.getFrontendSessionId;
export const ensureFrontendReady = client.ensureFrontendReady;
export const runNativeJob = client.runNativeJob;
export const createNativeJobId = (kind: string) => `${kind}-${randomId()}`;
