// The home page's frame in headless Chromium over the stand-in host: a
// project's deletion against its own pending writes, one layout for every
// tab, the shared dialog, the account chip, the page's fonts, the guest
// guard's wait, and the modules the built page loads only when they are used.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { homeTabsSession } from "./home-tabs/build";
import { baseCommands, fakeAccountServer } from "./home-tabs/fixtures";
import { openApp, screenshot, startPageServer, type OpenApp } from "./support/page";
import { PAGE_DIST } from "./support/paths";
import { installStandInHost, type CommandTable } from "./support/stand-in-host";
import type { StaticServer } from "./support/static-server";

const session = homeTabsSession();
let pageServer: StaticServer;
beforeAll(async () => {
  pageServer = await startPageServer();
});
afterAll(async () => {
  await pageServer?.close();
});

const status = (installed: boolean) => ({
  installed,
  loaded: false,
  path: installed ? "/models/x" : null,
  provider: installed ? "cpu" : null,
  source: installed ? "cache" : "missing",
});

// Two clip projects kept in the test, and what the home page asks besides.
function homeCommands(extra: CommandTable = {}) {
  const rows = ["Keynote", "Podcast"].map((name, i) => ({
    id: `p-${i}`,
    name,
    description: null,
    projectType: "trovel",
    updatedAt: new Date(Date.UTC(2026, 0, 2 - i)).toISOString(),
  }));
  const commands: CommandTable = {
    ...baseCommands([]),
    local_project_list: () => ({ data: rows, total: rows.length }),
    local_project_delete: ({ id }: { id: string }) =>
      void rows.splice(
        rows.findIndex((r) => r.id === id),
        1,
      ),
    remove_trovel_project_data_dir: null,
    get_vocals_isolate_model_status: status(true),
    get_parakeet_model_status: status(true),
    get_whisper_model_status: status(false),
    check_for_app_update: null,
    get_halvex_mcp_tools_catalog: { sections: [] },
    ...extra,
  };
  return { rows, commands };
}

// A promise the test settles by hand.
function gate() {
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { opened, open };
}

const SETTINGS_NS = "trovel-settings";

async function openFixtureHome(commands: CommandTable) {
  const context = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const host = await installStandInHost(page, { commands });
  await page.goto(`${session.server.url}/?tab=home`);
  await page.getByTestId("project-card").first().waitFor();
  return { page, host, close: () => context.close() };
}

const scheduleSettings = (page: Page, projectId: string, marker: string) =>
  page.evaluate(
    ([id, m]) => (window as any).__projectWrites.settings.schedule({ projectId: id, settings: { marker: m } }),
    [projectId, marker] as const,
  );

async function confirmDelete(page: Page, name: string) {
  await page.getByTestId("project-card").filter({ hasText: name }).getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete Project" }).click();
}

test("a project is deleted only after its running write settled, and its later changes are never written", async () => {
  const held = gate();
  const writes: { key: string; marker: unknown; held: boolean }[] = [];
  let holding = true;
  const removedWhileHeld: boolean[] = [];
  const { commands } = homeCommands({
    local_record_put: async ({ namespace, key, payload }: any) => {
      if (namespace !== SETTINGS_NS) return payload;
      writes.push({ key, marker: payload?.marker, held: holding });
      if (writes.length === 1) await held.opened;
      return payload;
    },
    remove_trovel_project_data_dir: () => void removedWhileHeld.push(holding),
  });
  const app = await openFixtureHome(commands);
  await scheduleSettings(app.page, "p-0", "first");
  await app.host.waitForCall("local_record_put", (a) => a.namespace === SETTINGS_NS);
  // A newer change arrives while the first write is still on its way.
  await scheduleSettings(app.page, "p-0", "second");

  await confirmDelete(app.page, "Keynote");
  // The dialog shows the deletion running (or, had it not waited, done).
  await app.page.waitForFunction(
    () =>
      ![...document.querySelectorAll('[role="dialog"] button')].some(
        (b) => b.textContent === "Delete Project" && !(b as HTMLButtonElement).disabled,
      ),
  );
  // The deletion waits for the running write: nothing is removed yet.
  await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
  expect(app.host.callsOf("remove_trovel_project_data_dir")).toHaveLength(0);

  holding = false;
  held.open();
  await app.page.getByText('Project "Keynote" was successfully deleted').waitFor();
  expect(removedWhileHeld).toEqual([false]);
  const order = app.host.calls
    .map((c) => c.command)
    .filter((c) => c === "remove_trovel_project_data_dir" || c === "local_project_delete");
  expect(order).toEqual(["remove_trovel_project_data_dir", "local_project_delete"]);
  // Only the first change was written; the newer one went with the project.
  expect(writes.map((w) => w.marker)).toEqual(["first"]);
  await app.page.waitForFunction(() => document.querySelectorAll('[data-testid="project-name"]').length === 1);
  expect(await app.page.getByTestId("project-name").allTextContents()).toEqual(["Podcast"]);
  // Later changes of the deleted project are dropped.
  await scheduleSettings(app.page, "p-0", "late");
  expect(await app.page.evaluate(() => (window as any).__projectWrites.settings.entries.size)).toBe(0);
  await app.close();
});

test("a deletion whose folder removal fails keeps the project and lets its pending change be written", async () => {
  const { commands } = homeCommands({
    remove_trovel_project_data_dir: () => {
      throw "Access is denied.";
    },
  });
  const app = await openFixtureHome(commands);
  await scheduleSettings(app.page, "p-1", "kept");
  await confirmDelete(app.page, "Podcast");
  await app.page.getByText("Failed to delete project").waitFor();
  await app.host.waitForCall("local_record_put", (a) => a.namespace === SETTINGS_NS && a.payload?.marker === "kept");
  expect(app.host.callsOf("local_project_delete")).toHaveLength(0);
  expect(await app.page.getByTestId("project-name").allTextContents()).toEqual(["Keynote", "Podcast"]);
  await app.close();
});

async function openBuiltHome(options: { light?: boolean; path?: string; width?: number } = {}): Promise<OpenApp> {
  const { commands } = homeCommands();
  const app = await openApp(session.browser, pageServer, {
    path: options.path ?? "/trovel",
    commands,
    localStorage: options.light ? { "trovel-theme": "light" } : undefined,
  });
  if (options.width) await app.page.setViewportSize({ width: options.width, height: 800 });
  return app;
}

test("every tab sits in one centred column under a title of one style; the publish map takes the width", async () => {
  const app = await openBuiltHome({ width: 1600 });
  await app.page.getByTestId("project-card").first().waitFor();
  const seen: Record<
    string,
    { left: number; right: number; width: number; room: number; size: string; weight: string; text: string }
  > = {};
  for (const tab of ["Projects", "Integrations", "Publish", "Owners", "Settings", "MCP"]) {
    await app.page.getByRole("button", { name: tab, exact: true }).click();
    const heading = app.page.locator("main").locator("h1, h2, h3, h4, h5, h6").first();
    await heading.waitFor({ timeout: 10_000 }).catch((e) => {
      throw new Error(`no title on the ${tab} tab: ${e}`);
    });
    seen[tab] = await heading.evaluate((h) => {
      const style = getComputedStyle(h);
      const main = h.closest("main")!;
      const column = main.firstElementChild!.getBoundingClientRect();
      const box = main.getBoundingClientRect();
      // The room inside the content's padding (16 px a side).
      const inner = { left: box.left + 16, right: box.left + main.clientWidth - 16 };
      return {
        left: Math.round(column.left - inner.left),
        right: Math.round(inner.right - column.right),
        width: Math.round(column.width),
        room: Math.round(inner.right - inner.left),
        size: style.fontSize,
        weight: style.fontWeight,
        text: h.textContent ?? "",
      };
    });
  }
  const titles = Object.values(seen);
  expect(new Set(titles.map((t) => `${t.size} ${t.weight}`))).toEqual(new Set(["24px 500"]));
  const { Publish, ...columns } = seen;
  for (const [tab, t] of Object.entries(columns)) {
    expect([tab, t.width]).toEqual([tab, 1100]);
    expect(Math.abs(t.left - t.right), `${tab} is centred`).toBeLessThanOrEqual(1);
  }
  expect(Publish.text).toBe("Publish map");
  expect(Publish.width).toBe(Publish.room);
  await app.close();
});

test.each([["dark"], ["light"]])(
  "the delete dialog is the frame's dialog: blurred backdrop, card gradient and radius (%s)",
  async (mode) => {
    const app = await openBuiltHome({ light: mode === "light" });
    await app.page.getByTestId("project-card").first().waitFor();
    await app.page.getByRole("button", { name: "Delete" }).first().click();
    const dialog = app.page.getByRole("dialog");
    await dialog.getByText("Permanent deletion").waitFor();
    const look = await app.page.evaluate(() => {
      const paper = document.querySelector('[role="dialog"]') as HTMLElement;
      const backdrop = document.querySelector(".MuiBackdrop-root") as HTMLElement;
      const p = getComputedStyle(paper);
      return {
        blur: getComputedStyle(backdrop).backdropFilter,
        radius: p.borderRadius,
        image: p.backgroundImage,
        submit: getComputedStyle([...paper.querySelectorAll("button")].find((b) => b.textContent === "Delete Project")!)
          .backgroundImage,
      };
    });
    expect(look.blur).toBe("blur(12px)");
    expect(look.radius).toBe("16px");
    expect(look.image).toMatch(
      mode === "dark"
        ? /linear-gradient\(145deg, rgb\(22, 27, 34\), rgb\(13, 17, 23\)\)/
        : /linear-gradient\(145deg, rgb\(255, 254, 249\), rgb\(254, 245, 224\)\)/,
    );
    expect(look.submit).toMatch(/linear-gradient\(to right, rgb\(229, 62, 62\), rgb\(197, 48, 48\)\)/);
    // Enter on a destructive dialog deletes nothing.
    await app.page.keyboard.press("Enter");
    await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(app.host.callsOf("remove_trovel_project_data_dir")).toHaveLength(0);
    await screenshot(app.page, `home-delete-dialog-${mode}`);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await app.page.getByRole("button", { name: "New clip project" }).click();
    await app.page.getByPlaceholder("e.g. Podcast episode 12").waitFor();
    await screenshot(app.page, `home-new-project-dialog-${mode}`);
    await app.close();
  },
);

test.each([["dark"], ["light"]])("tabs side by side in one layout (%s)", async (mode) => {
  const app = await openBuiltHome({ light: mode === "light" });
  await app.page.getByTestId("project-card").first().waitFor();
  await screenshot(app.page, `home-projects-${mode}`);
  await app.page.getByRole("button", { name: "Integrations", exact: true }).click();
  await app.page.getByText("Log in to use integrations").first().waitFor();
  await screenshot(app.page, `home-integrations-${mode}`);
  await app.page.getByRole("button", { name: "Owners", exact: true }).click();
  await app.page.getByText("Ada Studio").waitFor();
  await screenshot(app.page, `home-owners-${mode}`);
  await app.close();
});

// The first family of an element's computed font list, without quotes.
const firstFamily = (page: Page, css: string) =>
  page
    .locator(css)
    .first()
    .evaluate((el) => getComputedStyle(el).fontFamily.split(",")[0].trim().replace(/["']/g, ""));

test("the page's text, the tab switcher and the frame's buttons are set in Inter, which the page has loaded", async () => {
  const app = await openBuiltHome();
  await app.page.getByTestId("project-card").first().waitFor();
  await app.page.evaluate(() => document.fonts.ready);
  expect(await firstFamily(app.page, "body")).toBe("Inter");
  expect(await firstFamily(app.page, 'button[aria-pressed="true"]')).toBe("Inter");
  expect(await firstFamily(app.page, '[data-testid="account-chip"] button')).toBe("Inter");
  expect(await app.page.evaluate(() => document.fonts.check("600 13px Inter"))).toBe(true);
  await app.close();
});

test("the account chip: checking while the session is unknown, Log in without a user, nothing on the sign-in page", async () => {
  // The keyring never answers: the session check stays open.
  const waiting = await openApp(session.browser, pageServer, {
    path: "/trovel",
    commands: homeCommands({ secure_credential_get: () => new Promise(() => {}) }).commands,
  });
  await waiting.page.getByTestId("title-bar").getByRole("progressbar", { name: "Checking account" }).waitFor();
  expect(await waiting.page.getByRole("button", { name: "Log in" }).count()).toBe(0);
  await waiting.close();

  const app = await openBuiltHome({ path: "/trovel?from=chip#top" });
  await app.page.getByTestId("project-card").first().waitFor();
  const login = app.page.getByTestId("title-bar").getByRole("button", { name: "Log in" });
  await login.waitFor();
  expect(await login.getAttribute("title")).toBe("Log in to use integrations");
  const pill = await login.evaluate((b) => {
    const s = getComputedStyle(b);
    return { background: s.backgroundColor, color: s.color, weight: s.fontWeight, size: s.fontSize };
  });
  expect(pill).toEqual({ background: "rgb(0, 112, 224)", color: "rgb(255, 255, 255)", weight: "700", size: "12px" });
  await login.click();
  await app.page.getByTestId("google-sign-in").waitFor();
  expect(new URL(app.page.url()).pathname).toBe("/auth");
  expect(await app.page.evaluate(() => sessionStorage.getItem("halvex-auth-return-path"))).toBe(
    "/trovel?from=chip#top",
  );
  expect(await app.page.getByTestId("account-chip").count()).toBe(0);
  await app.close();
});

test.each([["dark"], ["light"]])(
  "the signed-in chip: the e-mail's initial, the name cut to its width, no sign-in page, and the logout dialog (%s)",
  async (mode) => {
    const user = { id: "u1", email: "grace.hopper.navy.research.lab@example.com" };
    const { commands } = homeCommands({
      local_record_get: ({ namespace }: { namespace: string }) =>
        namespace === "auth-state" ? { activeUserId: "u1" } : namespace === "auth-profile" ? user : null,
    });
    const app = await openApp(session.browser, pageServer, {
      path: "/trovel",
      commands,
      localStorage: { halvex_has_session: "true", ...(mode === "light" ? { "trovel-theme": "light" } : {}) },
      // The account server refuses nothing and answers nothing: the stored
      // profile stands, offline.
      beforeLoad: (page) => fakeAccountServer(page, {}).then(() => {}),
    });
    const chip = app.page.getByTestId("title-bar").getByTestId("account-chip");
    const name = chip.getByTestId("account-name");
    // The home page itself, not the frame it shows while its modules load.
    await app.page.getByTestId("project-card").first().waitFor();
    await name.waitFor();
    expect(await chip.getByTestId("account-avatar").textContent()).toBe("G");
    expect(await name.textContent()).toBe(user.email);
    expect(await name.getAttribute("title")).toBe(user.email);
    const cut = await name.evaluate((el) => ({ width: el.getBoundingClientRect().width, full: el.scrollWidth }));
    expect(cut.width).toBeLessThanOrEqual(160);
    expect(cut.full).toBeGreaterThan(160);
    const logout = chip.getByRole("button", { name: "Log out" });
    expect(await logout.getAttribute("title")).toBe(`Sign out (${user.email})`);
    await screenshot(app.page, `home-chip-signed-in-${mode}`);
    // The sign-in page sends a signed-in user on to the projects.
    await app.page.goto(`${pageServer.url}/auth`);
    await app.page.waitForURL((u) => u.pathname === "/trovel");
    await app.page.getByTestId("project-card").first().waitFor();
    await name.waitFor();

    await logout.click();
    const dialog = app.page.getByRole("dialog", { name: "Log out?" });
    await dialog.getByText("You'll need to sign in again to use integrations and cloud features.").waitFor();
    const look = await dialog.evaluate((paper) => ({
      blur: getComputedStyle(document.querySelector(".MuiBackdrop-root")!).backdropFilter,
      radius: getComputedStyle(paper).borderRadius,
      image: getComputedStyle(paper).backgroundImage,
    }));
    expect(look).toEqual({
      blur: "blur(12px)",
      radius: "16px",
      image:
        mode === "dark"
          ? "linear-gradient(145deg, rgb(22, 27, 34), rgb(13, 17, 23))"
          : "linear-gradient(145deg, rgb(255, 254, 249), rgb(254, 245, 224))",
    });
    await app.page.waitForFunction(
      () => getComputedStyle(document.querySelector(".MuiBackdrop-root")!).opacity === "1",
    );
    await screenshot(app.page, `home-chip-logout-dialog-${mode}`);
    await dialog.getByRole("button", { name: "Log out" }).click();
    await app.page.getByTestId("title-bar").getByRole("button", { name: "Log in" }).waitFor();
    await dialog.waitFor({ state: "detached" });
    expect(app.host.callsOf("local_record_delete").map((c) => c.args.namespace)).toContain("auth-state");
    await app.close();
  },
);

test("the sign-in page waits for the session check, showing that it verifies", async () => {
  // The keyring never answers, so the session check stays open.
  const { commands } = homeCommands({ secure_credential_get: () => new Promise(() => {}) });
  const app = await openApp(session.browser, pageServer, { path: "/auth", commands });
  await app.page.getByText("Verifying session...").waitFor();
  expect(await app.page.getByRole("button", { name: "Continue with Google" }).count()).toBe(0);
  await app.close();
});

// The lazily loaded modules of the built page: one chunk each, reached only
// through a dynamic import, never by the page's start.
const LAZY = ["trovel-desktop-gate.component", "trovel-manual-clips-section.component"];

test("the desktop gate and the manual clips section are chunks of their own, loaded on first use", async () => {
  const assets = path.join(PAGE_DIST, "assets");
  const files = readdirSync(assets).filter((f) => f.endsWith(".js"));
  const sources = Object.fromEntries(files.map((f) => [f, readFileSync(path.join(assets, f), "utf8")]));
  const index = readFileSync(path.join(PAGE_DIST, "index.html"), "utf8");
  const chunkOf: Record<string, string> = {};
  for (const name of LAZY) {
    const own = files.filter((f) => f.startsWith(`${name}-`));
    expect(own, name).toHaveLength(1);
    chunkOf[name] = own[0];
    const dynamic = Object.entries(sources).filter(([, text]) =>
      new RegExp(`import\\(\\s*[\`"']\\./${own[0].replace(/[.-]/g, "\\$&")}`).test(text),
    );
    expect(dynamic.length, `${name} is imported on demand`).toBeGreaterThan(0);
    const staticImport = new RegExp(`(from|import)\\s*["']\\./${own[0].replace(/[.-]/g, "\\$&")}`);
    expect(Object.keys(sources).filter((f) => staticImport.test(sources[f]))).toEqual([]);
    expect(index).not.toContain(own[0]);
  }

  // On the home page the gate is fetched, the manual clips section is not.
  const requested: string[] = [];
  const app = await openApp(session.browser, pageServer, {
    path: "/trovel",
    commands: homeCommands().commands,
    beforeLoad: async (page) => {
      page.on("request", (r) => requested.push(path.basename(new URL(r.url()).pathname)));
    },
  });
  await app.page.getByTestId("project-card").first().waitFor();
  expect(requested).toContain(chunkOf["trovel-desktop-gate.component"]);
  expect(requested).not.toContain(chunkOf["trovel-manual-clips-section.component"]);
  await app.close();
});
