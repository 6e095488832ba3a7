// The real program under WebDriver: a virtual X display of its own (Xvfb
// picks a free display number, -displayfd) with a window manager, a
// temporary home, WebKitWebDriver on a free 127.0.0.1 port, and a session
// that starts `halvex --automation` (honoured only by builds with the tests,
// and only with HALVEX_AUTOMATION=1).
//
//   const desktop = await startDesktop();          // display, home, driver
//   const app = await desktop.startProgram();      // a WebDriver session
//   await desktop.output.waitFor("frontend_ready received");
//   const minimize = await app.find('button[aria-label="Minimize"]');
//   await app.click(minimize);
//   await desktop.stop();
import { spawn, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  symlinkSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { BrowserBundle } from "./browserBundle";
import { REPO_DIR } from "./paths";

export const PROGRAM = process.env.HALVEX_PROGRAM ?? path.join(REPO_DIR, "build", "main", "bin", "halvex");
export const DRIVER = process.env.HALVEX_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
// The web view's helper processes may still be writing their shader cache
// just after the program ends (for seconds on a loaded machine), so removing
// the home retries for a while.
const REMOVE_HOME = { recursive: true, force: true, maxRetries: 20, retryDelay: 100 } as const;

// A temporary home that a late helper process still writes into is left
// behind with a warning rather than failing the test that used it.
function removeHome(dir: string): void {
  try {
    rmSync(dir, REMOVE_HOME);
  } catch (error) {
    console.warn(`could not remove the test home ${dir}: ${error instanceof Error ? error.message : String(error)}`);
  }
}

// The program's folder as built, mirrored into `bin` (made if missing):
// every file beside the program hard-linked (copied across file systems),
// every folder linked, so the program finds its helpers and whatever else
// it reads beside itself. Answers the mirrored program's path.
export function mirrorProgram(bin: string, program = PROGRAM): string {
  const from = path.dirname(program);
  mkdirSync(bin, { recursive: true });
  for (const name of readdirSync(from)) {
    const source = path.join(from, name);
    const target = path.join(bin, name);
    if (existsSync(target)) continue;
    if (statSync(source).isDirectory()) {
      symlinkSync(source, target);
      continue;
    }
    try {
      linkSync(source, target);
    } catch {
      copyFileSync(source, target);
      chmodSync(target, statSync(source).mode);
    }
  }
  return path.join(bin, path.basename(program));
}

export const WINDOW_MANAGER = process.env.HALVEX_WINDOW_MANAGER ?? "/usr/bin/openbox";

// What is missing to run the program under WebDriver, or null.
export function desktopUnavailable(): string | null {
  for (const [what, file] of [
    ["the halvex program (build it first)", PROGRAM],
    ["WebKitWebDriver (webkit2gtk-driver)", DRIVER],
    ["Xvfb", "/usr/bin/Xvfb"],
    ["a window manager (openbox)", WINDOW_MANAGER],
  ])
    if (!existsSync(file)) return `${what} not found at ${file}`;
  return null;
}

// The text a process writes, with waits on what it will write.
export class Output {
  text = "";
  private waiters: { pattern: string | RegExp; count: number; resolve: () => void }[] = [];

  attach(child: ChildProcess) {
    const take = (chunk: Buffer) => {
      this.text += chunk.toString();
      this.waiters = this.waiters.filter((w) => {
        if (this.count(w.pattern) < w.count) return true;
        w.resolve();
        return false;
      });
    };
    child.stdout?.on("data", take);
    child.stderr?.on("data", take);
  }

  count(pattern: string | RegExp): number {
    const re =
      typeof pattern === "string"
        ? new RegExp(pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "g")
        : new RegExp(pattern.source, "g");
    return this.text.match(re)?.length ?? 0;
  }

  // Resolves once the output holds `pattern` `count` times.
  waitFor(pattern: string | RegExp, count = 1, timeoutMs = 30_000): Promise<void> {
    if (this.count(pattern) >= count) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`output never showed ${pattern}:\n${this.text}`)), timeoutMs);
      this.waiters.push({ pattern, count, resolve: () => (clearTimeout(timer), resolve()) });
    });
  }
}

function startXvfb(): Promise<{ child: ChildProcess; display: string }> {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  return new Promise((resolve, reject) => {
    let text = "";
    const pipe = child.stdio[3] as NodeJS.ReadableStream;
    pipe.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve({ child, display: `:${text.trim()}` });
    });
    child.on("exit", (code) => reject(new Error(`Xvfb ended (${code}) before naming its display`)));
  });
}

// The port a process listens on, from its socket in /proc/net/tcp.
function listeningPort(pid: number): number | null {
  const inodes = new Set<string>();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === "0A" && inodes.has(f[9])) return parseInt(f[1].split(":")[1], 16);
  }
  return null;
}

async function driverPort(child: ChildProcess, output: Output, timeoutMs = 10_000): Promise<number> {
  // The driver prints nothing when it listens; its socket is polled until
  // it shows, against a deadline.
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const port = listeningPort(child.pid!);
    if (port) return port;
    if (Date.now() > deadline || child.exitCode !== null)
      throw new Error(`WebKitWebDriver did not listen:\n${output.text}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export class WebDriverError extends Error {}

// A WebDriver session with the few commands the tests use.
export class Session {
  constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  async command<T = unknown>(method: string, route: string, body?: unknown): Promise<T> {
    const response = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = (await response.json()) as { value: any };
    if (!response.ok) throw new WebDriverError(`${method} ${route}: ${answer.value?.error}: ${answer.value?.message}`);
    return answer.value as T;
  }

  title = () => this.command<string>("GET", "/title");
  url = () => this.command<string>("GET", "/url");
  execute = <T = unknown>(script: string, ...args: unknown[]) =>
    this.command<T>("POST", "/execute/sync", { script, args });
  // Runs `script` with a callback as its last argument; answers what it is called with.
  executeAsync = <T = unknown>(script: string, ...args: unknown[]) =>
    this.command<T>("POST", "/execute/async", { script, args });

  async find(css: string): Promise<string> {
    const value = await this.command<Record<string, string>>("POST", "/element", { using: "css selector", value: css });
    return Object.values(value)[0];
  }
  click = (element: string) => this.command("POST", `/element/${element}/click`, {});
  text = (element: string) => this.command<string>("GET", `/element/${element}/text`);
  attribute = (element: string, name: string) =>
    this.command<string | null>("GET", `/element/${element}/attribute/${name}`);

  // Waits in the page (on its own animation frames) until `predicate` holds.
  async waitInPage(predicate: string, timeoutMs = 15_000): Promise<void> {
    const ok = await this.executeAsync<boolean>(
      `const done = arguments[arguments.length - 1];
       const test = new Function(${JSON.stringify(`return (${predicate});`)});
       const end = performance.now() + ${timeoutMs};
       (function check() {
         let ok = false;
         try { ok = !!test(); } catch (e) {}
         if (ok) return done(true);
         if (performance.now() > end) return done(false);
         requestAnimationFrame(check);
       })();`,
    );
    if (!ok) throw new WebDriverError(`the page never showed ${predicate}`);
  }

  // Waits until the web view renders animation frames at a steady rate
  // (`count` intervals in a row under `intervalMs`), as it does once its
  // first frames are done; answers whether it got there before the deadline.
  steadyFrames(count = 30, intervalMs = 25, timeoutMs = 20_000): Promise<boolean> {
    return this.executeAsync<boolean>(
      `const [count, gap, timeout, done] = arguments;
       const end = performance.now() + timeout;
       let last = null, run = 0;
       (function tick(t) {
         run = last !== null && t - last < gap ? run + 1 : 0;
         last = t;
         if (run >= count) return done(true);
         if (performance.now() > end) return done(false);
         requestAnimationFrame(tick);
       })(performance.now());`,
      count,
      intervalMs,
      timeoutMs,
    );
  }

  // The page as the web view renders it, as PNG bytes.
  screenshot = async () => Buffer.from(await this.command<string>("GET", "/screenshot"), "base64");

  close = () => this.command("DELETE", "");
}

export interface Program {
  output: Output;
  stop(): Promise<void>;
}

function makeHome(display: string): { home: string; env: Record<string, string> } {
  const home = mkdtempSync(path.join(tmpdir(), "halvex-desktop-"));
  for (const dir of [".local/share", ".config", ".cache", "Documents", "run"])
    mkdirSync(path.join(home, dir), { recursive: true, mode: 0o700 });
  const env: Record<string, string> = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: path.join(home, "run"),
    XDG_DOCUMENTS_DIR: path.join(home, "Documents"),
    DISPLAY: display,
    NO_AT_BRIDGE: "1",
    HALVEX_MCP_PORT: "0",
    HALVEX_AUTOMATION: "1",
    // No shader cache: the web view's helper processes would still be
    // writing it while the test removes its home.
    MESA_SHADER_CACHE_DISABLE: "true",
    MESA_GLSL_CACHE_DISABLE: "true",
  };
  return { home, env };
}

export interface Desktop {
  display: string;
  home: string;
  // Everything the driver and the program write.
  output: Output;
  env: Record<string, string>;
  startProgram(args?: string[]): Promise<Session>;
  // Starts halvex itself, without the driver, on the same display with a
  // home of its own; `env` is laid over the desktop's (undefined removes).
  spawnProgram(args: string[], env?: Record<string, string | undefined>): Promise<Program>;
  // Runs an X tool (xdotool, xprop) on the display; its output.
  xTool(argv: string[]): Promise<string>;
  stop(): Promise<void>;
}

function run(argv: string[], env: Record<string, string>, timeoutMs = 10_000): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, timeout: timeoutMs });
    let out = "";
    child.stdout.on("data", (c: Buffer) => (out += c.toString()));
    child.stderr.on("data", (c: Buffer) => (out += c.toString()));
    child.on("error", reject);
    child.on("exit", (code) =>
      code === 0 ? resolve(out) : reject(new Error(`${argv.join(" ")} failed (${code}): ${out}`)),
    );
  });
}

function ended(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once("exit", () => resolve()));
}

// A D-Bus session bus of the test's own with an unlocked GNOME Keyring on
// it, so the program's credential store has a real Secret Service; its
// address, and the two processes to end afterwards.
async function startKeyring(env: NodeJS.ProcessEnv): Promise<{ address: string; children: ChildProcess[] }> {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await new Promise<string>((resolve, reject) => {
    let text = "";
    bus.stdout!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve(text.trim());
    });
    bus.on("exit", (code) => reject(new Error(`dbus-daemon ended (${code}) before naming its address`)));
  });
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin!.end("test");
  return { address, children: [keyring, bus] };
}

// `options.env` is laid over the home's environment (the driver's, so the
// program's too); `options.program` stands in for the built program;
// `options.keyring` gives the program a Secret Service of its own.
export async function startDesktop(
  options: { env?: Record<string, string>; program?: string; keyring?: boolean } = {},
): Promise<Desktop> {
  const xvfb = await startXvfb();
  const made = makeHome(xvfb.display);
  const home = made.home;
  const env = { ...made.env, ...options.env };
  const keyring = options.keyring ? await startKeyring({ ...process.env, ...env }) : null;
  if (keyring) env.DBUS_SESSION_BUS_ADDRESS = keyring.address;
  const program = options.program ?? PROGRAM;
  const childEnv = { ...process.env, ...env };
  const output = new Output();
  const wm = spawn(WINDOW_MANAGER, [], { env: childEnv, stdio: "ignore" });
  const driver = spawn(DRIVER, ["--host=127.0.0.1", "--port=0"], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  output.attach(driver);
  const children = [driver, wm, ...(keyring?.children ?? []), xvfb.child];
  const sessions: Session[] = [];
  let base = "";
  try {
    base = `http://127.0.0.1:${await driverPort(driver, output)}`;
  } catch (error) {
    for (const c of children) c.kill();
    throw error;
  }

  return {
    display: xvfb.display,
    home,
    output,
    env,
    async startProgram(args = []) {
      const response = await fetch(`${base}/session`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          capabilities: {
            alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation", ...args] } },
          },
        }),
      });
      const answer = (await response.json()) as { value: { sessionId?: string; message?: string } };
      if (!response.ok || !answer.value.sessionId)
        throw new WebDriverError(`no session: ${answer.value.message}\n${output.text}`);
      const session = new Session(base, answer.value.sessionId);
      sessions.push(session);
      return session;
    },
    async spawnProgram(args, overrides = {}) {
      const own = makeHome(xvfb.display);
      const programEnv: Record<string, string | undefined> = { ...process.env, ...own.env, ...overrides };
      for (const [k, v] of Object.entries(programEnv)) if (v === undefined) delete programEnv[k];
      const child = spawn(PROGRAM, args, { env: programEnv as NodeJS.ProcessEnv, stdio: ["ignore", "pipe", "pipe"] });
      const programOutput = new Output();
      programOutput.attach(child);
      return {
        output: programOutput,
        async stop() {
          child.kill("SIGTERM");
          await ended(child);
          removeHome(own.home);
        },
      };
    },
    xTool: (argv) => run(argv, env),
    async stop() {
      for (const s of sessions) await s.close().catch(() => {});
      for (const c of children) {
        c.kill("SIGTERM");
        await ended(c);
      }
      removeHome(home);
    },
  };
}

// Where the program keeps a project's files, and its database, in the
// desktop's home.
export const projectDataDir = (desktop: Desktop, projectId: string) =>
  path.join(desktop.home, "Documents", "Halvex", "projects", projectId, "data");
export const programDatabase = (desktop: Desktop) =>
  path.join(desktop.env.XDG_DATA_HOME, "com.halvex.app", "trovel.sqlite3");

// Runs a bundled module in the program's page as the driver's own script
// (the page's content policy refuses inline scripts) and puts its exports on
// `window[globalName]`. The bundle's modules read the build mode from
// `process.env`, which a library bundle leaves to its page; `styles` adds the
// bundle's style sheet (the caption fonts' faces come with it, as they come
// with the interface's own).
export function runBundle(
  app: Session,
  bundle: BrowserBundle,
  globalName: string,
  options: { mode?: "production" | "development"; styles?: boolean } = {},
): Promise<unknown> {
  const { mode = "production", styles = false } = options;
  const style = styles
    ? ` { const s = document.createElement("style"); s.textContent = ${JSON.stringify(bundle.styles)}; document.head.appendChild(s); }`
    : "";
  return app.execute(
    `var process = { env: { NODE_ENV: ${JSON.stringify(mode)} } };\n${bundle.script}\nwindow.${globalName} = ${globalName};${style}`,
  );
}

// A desktop with the program started on it and its home page shown on the
// "Projects" tab, as the home page tests begin.
export async function startAtProjects(): Promise<{ desktop: Desktop; app: Session }> {
  const desktop = await startDesktop();
  const app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('button[aria-pressed="true"]')?.textContent === "Projects"`, 30_000);
  return { desktop, app };
}
