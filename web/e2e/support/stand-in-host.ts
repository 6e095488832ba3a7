// A stand-in for the native host, installed in a page before its scripts
// run. The page sees what the program gives it: `window.__HALVEX_SHELL__`
// (invoke, listen, dispatch) and the `ipc://localhost/<command>` calls of
// web/src/host. Every call is answered from the test's table of commands:
//
//   const host = await installStandInHost(page, {
//     commands: {
//       local_record_get: null,                        // a fixed answer
//       local_project_list: ({ query }) => ({ ... }),  // computed from the arguments
//       local_record_put: () => { throw "disk is full"; }, // a failed call: its error text
//     },
//   });
//   await page.goto(url);
//   await host.waitForCall("frontend_ready");
//   await host.emit("window://resized", { width: 800, height: 600 });
//
// A command missing from the table fails like an unknown command of the
// program ("Command <name> not found"). Handlers may be async. A raw call
// (invokeRaw) gets `{ headers, body: Uint8Array }`; a handler answering a
// Uint8Array answers bytes. Every call is recorded in `host.calls`.
import type { Page } from "playwright-core";

export interface RawArgs {
  headers: Record<string, string>;
  body: Uint8Array;
}

export type CommandHandler = (args: any, command: string) => unknown;
export type CommandTable = Record<string, unknown>;

export interface HostCall {
  command: string;
  args: any;
}

export interface StandInHost {
  readonly calls: HostCall[];
  // Calls of one command, in order.
  callsOf(command: string): HostCall[];
  // Resolves with the first call (already made or still to come) that
  // matches; rejects after `timeoutMs`.
  waitForCall(command: string, match?: (args: any) => boolean, timeoutMs?: number): Promise<HostCall>;
  // Sends a host event to the page's listeners.
  emit(event: string, payload?: unknown): Promise<void>;
  // Replaces or adds answers while the page runs.
  set(commands: CommandTable): void;
}

// What every page asks at start; a test's table overrides any of them.
export const BASE_COMMANDS: CommandTable = {
  frontend_ready: null,
  frontend_startup_log: null,
  get_app_name: "Halvex",
  get_app_version: "26.11.1",
  "plugin:window|is_maximized": false,
  "plugin:window|minimize": null,
  "plugin:window|toggle_maximize": null,
  "plugin:window|close": null,
  "plugin:window|start_dragging": null,
};

type Wire = { command: string; args?: unknown; raw?: { headers: Record<string, string>; base64: string } };
type Reply = { ok: true; value?: unknown; base64?: string } | { ok: false; error: unknown };

const BINDING = "__halvexStandInHost";

// Runs in the page before any of its scripts.
function pageSide(binding: string) {
  const w = window as any;
  const call = (wire: unknown) =>
    (w[binding](wire) as Promise<Reply>).then((r) => {
      if (!r.ok) throw r.error;
      return r;
    });
  const listeners = new Map<string, Set<(e: unknown) => void>>();
  const shell = {
    invoke: (command: string, args?: unknown) => call({ command, args: args ?? {} }).then((r) => r.value),
    listen(event: string, handler: (e: unknown) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    dispatch(event: string, payload: unknown) {
      if (typeof w.__HALVEX_HOST_EVENT__ === "function") w.__HALVEX_HOST_EVENT__({ event, payload });
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
    },
  };
  Object.defineProperty(w, "__HALVEX_SHELL__", { value: shell, writable: false, configurable: false });

  const toBase64 = (bytes: Uint8Array) => {
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  };
  const realFetch = w.fetch.bind(w);
  w.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    const prefix = "ipc://localhost/";
    if (!request.url.startsWith(prefix)) return realFetch(input, init);
    const command = decodeURIComponent(request.url.slice(prefix.length));
    const headers: Record<string, string> = {};
    request.headers.forEach((v, k) => (headers[k] = v));
    const body = new Uint8Array(await request.arrayBuffer());
    const wire: Wire = (headers["content-type"] ?? "").startsWith("application/octet-stream")
      ? { command, raw: { headers, base64: toBase64(body) } }
      : { command, args: body.length ? JSON.parse(new TextDecoder().decode(body)) : {} };
    const reply = (await w[binding](wire)) as Reply;
    if (!reply.ok)
      return new Response(JSON.stringify(reply.error), {
        status: 400,
        headers: { "Content-Type": "application/json" },
      });
    if (reply.base64 !== undefined) {
      const bytes = Uint8Array.from(atob(reply.base64), (c) => c.charCodeAt(0));
      return new Response(bytes, { headers: { "Content-Type": "application/octet-stream" } });
    }
    return new Response(JSON.stringify(reply.value ?? null), { headers: { "Content-Type": "application/json" } });
  };
}

function errorText(error: unknown): unknown {
  return error instanceof Error ? error.message : error;
}

export async function installStandInHost(page: Page, options: { commands?: CommandTable } = {}): Promise<StandInHost> {
  const table: CommandTable = { ...BASE_COMMANDS, ...options.commands };
  const calls: HostCall[] = [];
  const waiters = new Set<{ command: string; match: (args: any) => boolean; resolve: (c: HostCall) => void }>();

  await page.exposeBinding(BINDING, async (_source, wire: Wire): Promise<Reply> => {
    const args = wire.raw
      ? { headers: wire.raw.headers, body: new Uint8Array(Buffer.from(wire.raw.base64, "base64")) }
      : wire.args;
    const record = { command: wire.command, args };
    calls.push(record);
    for (const w of [...waiters])
      if (w.command === record.command && w.match(args)) {
        waiters.delete(w);
        w.resolve(record);
      }
    if (!(wire.command in table)) return { ok: false, error: `Command ${wire.command} not found` };
    try {
      const entry = table[wire.command];
      const value = typeof entry === "function" ? await (entry as CommandHandler)(args, wire.command) : entry;
      if (value instanceof Uint8Array) return { ok: true, base64: Buffer.from(value).toString("base64") };
      return { ok: true, value: value ?? null };
    } catch (error) {
      return { ok: false, error: errorText(error) };
    }
  });
  await page.addInitScript(pageSide, BINDING);

  return {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command),
    waitForCall(command, match = () => true, timeoutMs = 10_000) {
      const done = calls.find((c) => c.command === command && match(c.args));
      if (done) return Promise.resolve(done);
      return new Promise((resolve, reject) => {
        const waiter = { command, match, resolve: (c: HostCall) => (clearTimeout(timer), resolve(c)) };
        const timer = setTimeout(() => {
          waiters.delete(waiter);
          reject(
            new Error(`no ${command} call within ${timeoutMs} ms; calls: ${calls.map((c) => c.command).join(", ")}`),
          );
        }, timeoutMs);
        waiters.add(waiter);
      });
    },
    emit: (event, payload = null) =>
      page.evaluate(([e, p]) => (window as any).__HALVEX_SHELL__.dispatch(e, p), [event, payload] as const),
    set(commands) {
      Object.assign(table, commands);
    },
  };
}
