// The page's one way to the native host: calling commands and listening to
// host events. Nothing else in the page knows how calls are carried.
//
// A call is one POST of the private scheme "ipc" to ipc://localhost/<command>:
// JSON arguments as an application/json body, or raw bytes as an
// application/octet-stream body with headers. The host answers 200 with JSON
// or bytes, or an error status with the error as one JSON string; a failed
// call rejects with that text. Events arrive as calls of
// window.__HALVEX_HOST_EVENT__({ event, payload }).
import type { CommandName } from "./commands";

export type InvokeArgs = Record<string, unknown>;

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type Unlisten = () => void;

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>;

export interface HostOptions {
  // Carries the requests; the page's fetch by default.
  fetch?: FetchLike;
  // Where commands are addressed.
  base?: string;
}

export interface Host {
  invoke<T = unknown>(command: CommandName, args?: InvokeArgs): Promise<T>;
  invokeRaw<T = unknown>(
    command: CommandName,
    body: Uint8Array | ArrayBuffer,
    headers?: Record<string, string>,
  ): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten;
  // Delivers one event from the host to its listeners.
  deliver(message: HostEvent): void;
}

export const DEFAULT_BASE = "ipc://localhost/";

async function errorText(response: Response): Promise<string> {
  const text = await response.text();
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "string" ? value : text;
  } catch {
    return text || `Command call failed with status ${response.status}`;
  }
}

async function answer<T>(response: Response): Promise<T> {
  if (!response.ok) throw await errorText(response);
  const type = (response.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
  if (type === "application/octet-stream") return new Uint8Array(await response.arrayBuffer()) as T;
  return JSON.parse(await response.text()) as T;
}

export function createHost(options: HostOptions = {}): Host {
  const send: FetchLike = options.fetch ?? ((url, init) => globalThis.fetch(url, init));
  const base = options.base ?? DEFAULT_BASE;
  const listeners = new Map<string, Set<EventHandler>>();

  async function call<T>(command: CommandName, init: RequestInit): Promise<T> {
    let response: Response;
    try {
      response = await send(base + encodeURIComponent(command), { method: "POST", ...init });
    } catch (error) {
      throw error instanceof Error ? error.message : String(error);
    }
    return answer<T>(response);
  }

  return {
    invoke<T>(command: CommandName, args: InvokeArgs = {}) {
      return call<T>(command, {
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
    },
    invokeRaw<T>(command: CommandName, body: Uint8Array | ArrayBuffer, headers: Record<string, string> = {}) {
      return call<T>(command, {
        headers: { ...headers, "Content-Type": "application/octet-stream" },
        body: body as BodyInit,
      });
    },
    listen<T>(event: string, handler: EventHandler<T>) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = handler as EventHandler;
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    deliver(message: HostEvent) {
      for (const handler of [...(listeners.get(message.event) ?? [])]) {
        try {
          handler(message);
        } catch (error) {
          console.error(`listener of ${message.event} failed`, error);
        }
      }
    },
  };
}

declare global {
  var __HALVEX_HOST_EVENT__: ((message: HostEvent) => void) | undefined;
}

// The page's host; the host's event script reaches it through the global.
export const host: Host = createHost();
globalThis.__HALVEX_HOST_EVENT__ = (message) => host.deliver(message);

// Native job messages arrive as calls of window.__HALVEX_NATIVE_JOB_DISPATCH__;
// `scope` is the page's global object (another one in tests).
export function setNativeJobDispatch<M>(dispatch: (message: M) => void, scope: object = globalThis): void {
  (scope as { __HALVEX_NATIVE_JOB_DISPATCH__?: (message: M) => void }).__HALVEX_NATIVE_JOB_DISPATCH__ = dispatch;
}

export const invoke = host.invoke;
export const invokeRaw = host.invokeRaw;
export const listen = host.listen;
