// The desktop sign-in end to end in Chromium: the page opens the account
// server's sign-in in the browser, the server's deep link comes back through
// the host, the page exchanges the ticket once and keeps the refresh token in
// the keyring. The account server is a small fake on 127.0.0.1; the page's
// requests to its configured address are carried there.
import http from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import { launchChromium } from "./support/chromium";
import { openApp, startPageServer, type OpenApp } from "./support/page";
import type { StaticServer } from "./support/static-server";

const ACCOUNT_API = "https://halvex.app/api";

interface FakeAccount {
  url: string;
  exchanges: string[];
  close(): Promise<void>;
}

function startFakeAccount(): Promise<FakeAccount> {
  const exchanges: string[] = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const send = (status: number, value: unknown) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      const path = (req.url ?? "").split("?")[0];
      if (path === "/api/auth/desktop/exchange") {
        const { ticket } = JSON.parse(body || "{}") as { ticket?: string };
        exchanges.push(ticket ?? "");
        if (ticket !== "T1") return send(401, { message: "Unknown ticket" });
        return send(200, {
          token: "header.e30.sig",
          refreshToken: "R1",
          user: { id: "u1", email: "ada@example.com", firstName: "Ada" },
        });
      }
      if (path === "/api/auth/status") return send(200, { id: "u1", email: "ada@example.com" });
      if (path === "/api/social/status") return send(200, { platforms: {}, metaTargets: null });
      if (path === "/api/auth/desktop/refresh") return send(200, { token: "header.e30.sig2" });
      send(404, { message: "not here" });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as AddressInfo;
      resolve({ url: `http://127.0.0.1:${port}`, exchanges, close: () => new Promise((r) => server.close(() => r())) });
    }),
  );
}

let browser: Browser;
let server: StaticServer;
let account: FakeAccount;
beforeAll(async () => {
  [browser, server, account] = await Promise.all([launchChromium(), startPageServer(), startFakeAccount()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await account?.close();
});
beforeEach(() => {
  account.exchanges.length = 0;
});

async function openSignIn(path: string): Promise<OpenApp> {
  const keyring = new Map<string, string>();
  return openApp(browser, server, {
    path,
    commands: {
      local_record_get: null,
      local_record_put: ({ payload }: { payload: unknown }) => payload,
      local_record_delete: null,
      local_project_list: { data: [], total: 0 },
      check_for_app_update: null,
      "plugin:opener|open_url": null,
      "plugin:deep-link|get_current": null,
      secure_credential_get: ({ key }: { key: string }) => keyring.get(key) ?? null,
      secure_credential_set: ({ key, value }: { key: string; value: string }) => void keyring.set(key, value),
      secure_credential_delete: ({ key }: { key: string }) => void keyring.delete(key),
    },
    beforeLoad: async (page) => {
      // The shell's deep-link and opener interfaces over the stand-in host.
      await page.addInitScript(() => {
        const shell = (window as any).__HALVEX_SHELL__;
        shell.deepLink = {
          getCurrent: () => shell.invoke("plugin:deep-link|get_current"),
          onOpenUrl: (handler: (urls: string[]) => void) =>
            shell.listen("deep-link://new-url", (e: any) => handler(e.payload)),
        };
        shell.opener = { openUrl: (url: string) => shell.invoke("plugin:opener|open_url", { url }) };
      });
      await page.route(`${ACCOUNT_API}/**`, async (route) => {
        const request = route.request();
        const target = account.url + request.url().slice("https://halvex.app".length);
        try {
          const response = await route.fetch({ url: target });
          await route.fulfill({
            response,
            headers: {
              ...response.headers(),
              "access-control-allow-origin": server.url,
              "access-control-allow-credentials": "true",
            },
          });
        } catch (error) {
          // A request the page made as the test closed it has nobody to answer.
          if (!page.isClosed()) throw error;
        }
      });
    },
  });
}

const pathOf = (app: OpenApp) => new URL(app.page.url()).pathname;

test("the full desktop sign-in: nonce out, ticket back once, token in the keyring", async () => {
  const app = await openSignIn("/auth");
  await app.page.getByRole("button", { name: "Continue with Google" }).click();
  const opened = await app.host.waitForCall("plugin:opener|open_url");
  const signIn = new URL(opened.args.url);
  expect(signIn.origin + signIn.pathname).toBe(`${ACCOUNT_API}/auth/google/login`);
  expect(signIn.searchParams.get("client")).toBe("halvex");
  const nonce = signIn.searchParams.get("nonce")!;
  expect(nonce).toMatch(/^[0-9a-f]{32}$/);

  const link = `halvex://oauth/success?ticket=T1&nonce=${nonce}`;
  await app.host.emit("deep-link://new-url", [link]);
  await app.host.waitForCall("secure_credential_set", (a) => a.key === "refresh-token" && a.value === "R1");
  await app.page.waitForURL(/\/trovel$/);
  await app.page.getByText("Logged in successfully").waitFor();
  expect(await app.page.evaluate(() => localStorage.getItem("halvex_has_session"))).toBe("true");
  expect(account.exchanges).toEqual(["T1"]);

  // The same link again, from the open-URL event and the current-links call: nothing more happens.
  app.host.set({ "plugin:deep-link|get_current": [link] });
  await app.host.emit("deep-link://new-url", [link]);
  await app.page.evaluate(() => history.pushState(null, "", "/trovel?again=1"));
  await app.page.evaluate(() => dispatchEvent(new PopStateEvent("popstate")));
  await app.host.waitForCall("plugin:deep-link|get_current");
  expect(pathOf(app)).toBe("/trovel");
  expect(account.exchanges).toEqual(["T1"]);
  // Nothing of the token reached web storage or the log.
  const storage = await app.page.evaluate(
    () => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
  );
  expect(storage).not.toContain("R1");
  expect(JSON.stringify(app.host.callsOf("frontend_startup_log"))).not.toContain("R1");
  await app.close();
});

test("a ticket that nobody asked for is refused and nothing is exchanged", async () => {
  const app = await openSignIn("/trovel");
  await app.host.waitForCall("frontend_ready");
  await app.host.emit("deep-link://new-url", ["halvex://oauth/success?ticket=T1"]);
  await app.page.waitForURL(/\/auth$/);
  await app.page.getByText("Login error").waitFor();
  expect(account.exchanges).toEqual([]);
  expect(app.host.callsOf("secure_credential_set")).toHaveLength(0);
  await app.close();
});

test("links of another scheme or outside oauth are ignored", async () => {
  const app = await openSignIn("/trovel");
  await app.host.waitForCall("frontend_ready");
  await app.host.emit("deep-link://new-url", ["https://oauth/success?ticket=T1", "halvex://trovel/abc"]);
  await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
  expect(pathOf(app)).toBe("/trovel");
  expect(account.exchanges).toEqual([]);
  await app.close();
});
