// The stand-in host itself, spoken to the way web/src/host and the boot
// script speak to the program.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { openApp, startPageServer, type OpenApp } from "./support/page";
import type { StaticServer } from "./support/static-server";

let browser: Browser;
let server: StaticServer;
let app: OpenApp;
beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), startPageServer()]);
  app = await openApp(browser, server, {
    commands: {
      echo: (args: unknown) => args,
      failing: () => {
        throw "database or disk is full";
      },
      reverse: ({ headers, body }: { headers: Record<string, string>; body: Uint8Array }) =>
        Uint8Array.from([...body].reverse(), (b) => b + Number(headers["x-trovel-position"])),
    },
  });
});
afterAll(async () => {
  await app?.close();
  await browser?.close();
  await server?.close();
});

// One call over the ipc scheme: [status, content type, body as text or bytes].
const ipc = (command: string, body: string | number[], type = "application/json") =>
  app.page.evaluate(
    async ([command, body, type]) => {
      const response = await fetch(`ipc://localhost/${encodeURIComponent(command as string)}`, {
        method: "POST",
        headers: { "Content-Type": type as string, "x-trovel-position": "1" },
        body: typeof body === "string" ? body : new Uint8Array(body as number[]),
      });
      const answerType = response.headers.get("content-type") ?? "";
      const answer = answerType.startsWith("application/octet-stream")
        ? [...new Uint8Array(await response.arrayBuffer())]
        : await response.text();
      return [response.status, answerType, answer] as const;
    },
    [command, body, type] as const,
  );

test.each([
  ["a JSON call", "echo", '{"a":[1,2]}', undefined, [200, "application/json", '{"a":[1,2]}']],
  ["a failing command", "failing", "{}", undefined, [400, "application/json", '"database or disk is full"']],
  ["an unknown command", "nope", "{}", undefined, [400, "application/json", '"Command nope not found"']],
  ["a raw call", "reverse", [1, 2, 3], "application/octet-stream", [200, "application/octet-stream", [4, 3, 2]]],
  ["a window operation", "plugin:window|is_maximized", "{}", undefined, [200, "application/json", "false"]],
] as const)("%s", async (_name, command, body, type, expected) => {
  expect(await ipc(command, body as string | number[], type)).toEqual(expected);
  expect(app.host.callsOf(command).length).toBeGreaterThan(0);
});

test("the shell's invoke and events reach the page like the program's", async () => {
  const answer = await app.page.evaluate(() => (window as any).__HALVEX_SHELL__.invoke("echo", { x: 1 }));
  expect(answer).toEqual({ x: 1 });
  await app.page.evaluate(() => {
    (window as any).got = [];
    (window as any).__HALVEX_SHELL__.listen("deep-link://new-url", (e: unknown) => (window as any).got.push(e));
  });
  await app.host.emit("deep-link://new-url", ["halvex://oauth/x"]);
  expect(await app.page.evaluate(() => (window as any).got)).toEqual([
    { event: "deep-link://new-url", payload: ["halvex://oauth/x"] },
  ]);
});
