// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import source from "./bootstrap.js?raw";

type Call = { level: string; message: string; details: string | null };
let calls: Call[];

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  document.body.innerHTML = '<div id="halvex-boot-shell"></div><div id="root"></div>';
  (window as { __HALVEX_SHELL__?: unknown }).__HALVEX_SHELL__ = {
    invoke: (cmd: string, args: Call) => {
      if (cmd === "frontend_startup_log") calls.push(args);
      return Promise.resolve(null);
    },
  } as never;
  // Each test gets fresh console methods to wrap.
  console.error = vi.fn();
  console.warn = vi.fn();
  new Function("window", source)(window);
});

afterEach(() => {
  vi.useRealTimers();
});

declare global {
  var __HALVEX_STARTUP_LOG__: (level: string, message: string, details?: unknown) => void;
}

const circular: Record<string, unknown> = {};
circular.self = circular;
const failure = new TypeError("bad value");
failure.stack = "  at here  ";

test.each<[string, unknown[], string | null]>([
  ["absent details", [], null],
  ["undefined details", [undefined], null],
  ["a text", ["plain"], "plain"],
  ["a long text, cut", ["x".repeat(30000)], "x".repeat(20000)],
  ["an object", [{ a: 1 }], '{"a":1}'],
  ["an error with its stack", [failure], "TypeError: bad value\n  at here"],
  ["a value JSON cannot take", [circular], "[object Object]"],
])("log details: %s", (_name, details, expected) => {
  globalThis.__HALVEX_STARTUP_LOG__("info", "m", ...details);
  expect(calls.at(-1)).toEqual({ level: "info", message: "m", details: expected });
});

test("the interactive mark removes the splash and logs once", () => {
  window.__HALVEX_MARK_INTERACTIVE__!("trovel-home");
  window.__HALVEX_MARK_INTERACTIVE__!("auth");
  expect(document.getElementById("halvex-boot-shell")).toBeNull();
  const marks = calls.filter((c) => c.message === "interactive route committed");
  expect(marks).toHaveLength(1);
  expect(JSON.parse(marks[0].details!)).toMatchObject({ route: "trovel-home" });
  vi.advanceTimersByTime(20000);
  expect(calls.some((c) => c.message === "boot shell still visible after startup timeout")).toBe(false);
});

test("console errors and warnings are forwarded joined by ' | '", () => {
  console.error("failed", { code: 7 });
  console.warn("careful");
  expect(calls.slice(-2)).toEqual([
    { level: "error", message: "console.error", details: 'failed | {"code":7}' },
    { level: "warn", message: "console.warn", details: "careful" },
  ]);
});

test("without the host's command interface the bridge stays silent", () => {
  delete (window as { __HALVEX_SHELL__?: unknown }).__HALVEX_SHELL__;
  expect(() => globalThis.__HALVEX_STARTUP_LOG__("info", "m", "d")).not.toThrow();
});

test("the first content under #root is logged once; a missing #root is an error", async () => {
  const root = document.getElementById("root")!;
  const committed = () => calls.filter((c) => c.message.startsWith("interface committed"));
  root.innerHTML = "<p>Projects</p>";
  await vi.waitFor(() => expect(committed()).toHaveLength(1));
  root.innerHTML += "<p>more</p>";
  await Promise.resolve();
  expect(committed()).toHaveLength(1);
  expect(JSON.parse(calls.find((c) => c.message.startsWith("interface committed"))!.details!)).toMatchObject({
    childNodes: 1,
    textPreview: "Projects",
  });

  calls = [];
  document.body.innerHTML = "";
  new Function("window", source)(window);
  expect(calls.map((c) => c.message)).toContain("root DOM element is missing before frontend import");
});
