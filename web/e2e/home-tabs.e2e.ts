// The publish, owners and integrations tabs in headless Chromium, each
// mounted alone in a small page, with the stand-in host and a fake account
// server behind Playwright routes.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { installStandInHost, type StandInHost } from "./support/stand-in-host";
import { homeTabsSession } from "./home-tabs/build";
import { baseCommands, exportItem, fakeAccountServer, type FakeAccount } from "./home-tabs/fixtures";
import { SCREENSHOT_DIR } from "./support/paths";

const session = homeTabsSession();

interface Open {
  page: Page;
  host: StandInHost;
  account: FakeAccount;
  close(): Promise<void>;
}

async function openTab(options: {
  query: string;
  items?: unknown[];
  commands?: Record<string, unknown>;
  answers?: FakeAccount["answers"];
  localStorage?: Record<string, string>;
  viewport?: { width: number; height: number };
  measure?: boolean;
  // Runs before the page loads (routes, console listeners).
  beforeLoad?: (page: Page) => Promise<void>;
}): Promise<Open> {
  const context = await session.browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 800 } });
  const page = await context.newPage();
  const host = await installStandInHost(page, {
    commands: { ...baseCommands(options.items ?? []), ...options.commands },
  });
  const account = await fakeAccountServer(page, {
    "GET /social/status": () => ({ body: { platforms: {} } }),
    ...options.answers,
  });
  await page.addInitScript(
    ([storage, measure]) => {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      if (measure) (window as any).__HALVEX_MAP_FRAMES__ = [];
    },
    [options.localStorage ?? {}, !!options.measure] as const,
  );
  await options.beforeLoad?.(page);
  await page.goto(`${session.server.url}/?${options.query}`);
  await page.waitForFunction(() => (window as any).__tabReady === true);
  return { page, host, account, close: () => context.close() };
}

const idle = (page: Page) => page.waitForSelector('[data-testid="publish-graph"][data-idle="1"]');
const viewOf = async (page: Page) => {
  const [cx, cy, k] = (await page.getAttribute('[data-testid="publish-graph"]', "data-view"))!.split(",").map(Number);
  return { cx, cy, k };
};

// Clicks a node of the map by id. With `until`, the click is made again at
// the node's fresh position while what it should open has not appeared (the
// layout may still settle right after the map reports itself idle).
async function clickNode(page: Page, id: string, until?: Locator) {
  for (let attempt = 0; ; attempt++) {
    await idle(page);
    const box = (await page.locator('[data-testid="publish-canvas"]').boundingBox())!;
    const node = await page.evaluate(
      (wanted) => (window as any).__HALVEX_MAP_NODES__().find((n: any) => n.id === wanted),
      id,
    );
    await page.mouse.click(box.x + node.x, box.y + node.y);
    if (!until) return;
    try {
      await until.waitFor({ timeout: 4000 });
      return;
    } catch (error) {
      if (attempt >= 4) throw error;
    }
  }
}

const fixtureItems = () => [
  exportItem({ id: "exp-a", clipIndex: 0 }),
  exportItem({ id: "exp-b", clipIndex: 1, formatId: "instagram", formatLabel: "Instagram" }),
  exportItem({
    id: "exp-c",
    projectId: "proj-2",
    projectName: "Interview",
    trovelOwnerId: null,
    trovelOwnerName: null,
  }),
];

describe("publish map navigation", () => {
  test("wheel zooms about the pointer and pans; keys zoom; a short drag is a click, a longer one pans", async () => {
    const t = await openTab({ query: "tab=publish", items: fixtureItems(), measure: true });
    const { page } = t;
    await idle(page);
    const box = (await page.locator('[data-testid="publish-canvas"]').boundingBox())!;
    // Empty corner of the canvas, away from nodes and the toolbar.
    const at = { x: box.x + 20, y: box.y + 20 };
    await page.mouse.move(at.x, at.y);
    const v0 = await viewOf(page);

    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await page.waitForFunction(
      (k) =>
        Number(document.querySelector('[data-testid="publish-graph"]')!.getAttribute("data-view")!.split(",")[2]) !== k,
      v0.k,
    );
    const v1 = await viewOf(page);
    expect(v1.k / v0.k).toBeCloseTo(2 ** 0.1, 3);
    // The graph point under the pointer stays put.
    const graphX = (v: typeof v0) => v.cx + (20 - box.width / 2) / v.k;
    expect(graphX(v1)).toBeCloseTo(graphX(v0), 1);

    await page.mouse.wheel(0, 20);
    await page.waitForFunction(
      (cy) =>
        Number(document.querySelector('[data-testid="publish-graph"]')!.getAttribute("data-view")!.split(",")[1]) !==
        cy,
      v1.cy,
    );
    const v2 = await viewOf(page);
    expect(v2.k).toBe(v1.k);
    expect(v2.cy - v1.cy).toBeCloseTo(20 / v1.k, 1);

    await page.keyboard.press("Control+Equal");
    await idle(page);
    await page.waitForFunction(
      (k) =>
        Math.abs(
          Number(document.querySelector('[data-testid="publish-graph"]')!.getAttribute("data-view")!.split(",")[2]) -
            k * 1.25,
        ) < 1e-3,
      v2.k,
    );
    await page.keyboard.press("Control+Minus");
    await page.waitForFunction(
      (k) =>
        Math.abs(
          Number(document.querySelector('[data-testid="publish-graph"]')!.getAttribute("data-view")!.split(",")[2]) - k,
        ) < 1e-3,
      v2.k,
    );

    for (const [distance, pans] of [
      [4, false],
      [6, true],
    ] as const) {
      const before = await viewOf(page);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + distance, at.y);
      await page.mouse.up();
      const after = await viewOf(page);
      expect(after.cx !== before.cx, `drag of ${distance} px`).toBe(pans);
    }
    await t.close();
  });

  test("a stored panel width of 700 shows unchanged in a 900 px container; ArrowLeft stores the clamped width", async () => {
    const t = await openTab({
      query: "tab=publish&width=902",
      items: fixtureItems(),
      localStorage: { "trovel-publish-split": JSON.stringify({ state: { panelWidthPx: 700 }, version: 1 }) },
    });
    const { page } = t;
    const split = page.getByTestId("publish-split");
    await split.waitFor();
    expect(await split.evaluate((e) => e.clientWidth)).toBe(900);
    expect(Math.round((await page.getByTestId("publish-panel").boundingBox())!.width)).toBe(700);
    const separator = page.getByRole("separator", { name: "Resize detail panel" });
    expect(await separator.getAttribute("aria-valuenow")).toBe("700");
    await separator.focus();
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(
      () => JSON.parse(localStorage.getItem("trovel-publish-split")!).state.panelWidthPx === 585,
    );
    expect(await separator.getAttribute("aria-valuenow")).toBe("585");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(
      () => JSON.parse(localStorage.getItem("trovel-publish-split")!).state.panelWidthPx === 569,
    );
    await t.close();
  });
});

// 2,000 exports in 20 projects of 4 owners; every third one lacks its title
// (status "incomplete", red), the others are ready (yellow).
const largeMap = () =>
  Array.from({ length: 2000 }, (_, i) =>
    exportItem({
      id: `big-${i}`,
      projectId: `bp-${Math.floor(i / 100)}`,
      projectName: `Project ${Math.floor(i / 100)}`,
      trovelOwnerId: `bo-${Math.floor(i / 500)}`,
      trovelOwnerName: `Owner ${Math.floor(i / 500)}`,
      clipIndex: i % 100,
      missingFields: i % 3 ? [] : ["title"],
    }),
  );
const STATUS_RGB = { incomplete: [0xef, 0x44, 0x44], ready: [0xea, 0xb3, 0x08] };

// Waits for the map's next draws to come to rest.
async function settled(page: Page, action: () => Promise<unknown>) {
  const before = await page.evaluate(() => (window as any).__HALVEX_MAP_FRAMES__.length);
  await action();
  await page.waitForFunction(
    (n) =>
      (window as any).__HALVEX_MAP_FRAMES__.length > n &&
      document.querySelector('[data-testid="publish-graph"]')!.getAttribute("data-idle") === "1",
    before,
  );
}

// What the canvas shows of every node: how many lie outside it, how many
// have nothing drawn at their point, and how many exports have no pixel of
// their status colour within 6 px.
async function drawnNodes(page: Page) {
  return page.evaluate((rgb) => {
    const canvas = document.querySelector('[data-testid="publish-canvas"]') as HTMLCanvasElement;
    const scale = canvas.width / canvas.clientWidth;
    const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
    const at = (x: number, y: number) => {
      const i = (Math.round(y * scale) * canvas.width + Math.round(x * scale)) * 4;
      return [data[i], data[i + 1], data[i + 2], data[i + 3]];
    };
    const nodes = (window as any).__HALVEX_MAP_NODES__() as { id: string; x: number; y: number }[];
    let outside = 0,
      blank = 0,
      noStatus = 0;
    // An export with another node within 8 px may be covered by its dot.
    const crowded = (n: { x: number; y: number }) => nodes.some((o) => o !== n && Math.hypot(o.x - n.x, o.y - n.y) < 8);
    for (const n of nodes) {
      if (n.x < 0 || n.y < 0 || n.x >= canvas.clientWidth || n.y >= canvas.clientHeight) {
        outside++;
        continue;
      }
      if (at(n.x, n.y)[3] === 0) blank++;
      const m = /^big-(\d+)$/.exec(n.id);
      if (!m) continue;
      const want = Number(m[1]) % 3 ? rgb.ready : rgb.incomplete;
      let found = false;
      for (let dy = -6; dy <= 6 && !found; dy++)
        for (let dx = -6; dx <= 6 && !found; dx++) {
          const [r, g, b, a] = at(
            Math.min(canvas.clientWidth - 1, Math.max(0, n.x + dx)),
            Math.min(canvas.clientHeight - 1, Math.max(0, n.y + dy)),
          );
          found = a > 200 && Math.abs(r - want[0]) < 40 && Math.abs(g - want[1]) < 40 && Math.abs(b - want[2]) < 40;
        }
      if (!found && !crowded(n)) noStatus++;
    }
    return { count: nodes.length, outside, blank, noStatus };
  }, STATUS_RGB);
}

describe("a large publish map", () => {
  test.each(["dark", "light"])(
    "2,000 exports, %s: after a fit every node is on the canvas and drawn, also after the panel is resized",
    async (mode) => {
      const t = await openTab({
        query: "tab=publish",
        items: largeMap(),
        measure: true,
        viewport: { width: 1280, height: 1000 },
        localStorage: { "trovel-theme": mode },
      });
      const { page } = t;
      await page.waitForSelector('[data-testid="publish-graph"][data-idle="1"]', { timeout: 90_000 });
      await settled(page, () => page.keyboard.press("Shift+KeyZ"));
      // The last batch may still be on its way to the canvas on a busy machine.
      await expect
        .poll(() => drawnNodes(page), { timeout: 15_000 })
        .toEqual({ count: 2024, outside: 0, blank: 0, noStatus: 0 });
      mkdirSync(path.join(SCREENSHOT_DIR, "publish-map"), { recursive: true });
      await page
        .getByTestId("publish-split")
        .screenshot({ path: path.join(SCREENSHOT_DIR, "publish-map", `large-${mode}.png`) });

      // A wider panel makes the map narrower: it fits again.
      const separator = page.getByRole("separator", { name: "Resize detail panel" });
      await separator.focus();
      await settled(page, async () => {
        for (let i = 0; i < 19; i++) await page.keyboard.press("ArrowLeft");
      });
      expect(await separator.getAttribute("aria-valuenow")).toBe("720");
      // The last batch may still be on its way to the canvas on a busy machine.
      await expect
        .poll(() => drawnNodes(page), { timeout: 15_000 })
        .toEqual({ count: 2024, outside: 0, blank: 0, noStatus: 0 });
      await t.close();
    },
    120_000,
  );
});

async function openExportPanel(page: Page, exportId: string) {
  await clickNode(page, exportId, page.getByTestId("export-panel"));
}

describe("agent changes", () => {
  test.each([
    ["reach the open export panel without a reload", false, "Agent title"],
    ["wait while the user has unsaved edits", true, "Typed title"],
  ])("metadata written by an agent: %s", async (_, edit, shown) => {
    const t = await openTab({ query: "tab=publish", items: fixtureItems(), measure: true });
    const { page, host } = t;
    await openExportPanel(page, "exp-a");
    const title = page.getByTestId("export-panel").getByLabel("Title");
    expect(await title.inputValue()).toBe("A title");
    if (edit) await title.fill("Typed title");
    host.set({
      trovel_export_get: {
        id: "exp-a",
        socialTitle: "Agent title",
        socialDescription: "A description",
        socialHashtags: "#tag",
      },
    });
    await host.emit("trovel-exports-changed", { projectId: "proj-1", exportId: "exp-a", reason: "mcp" });
    // The notice reloads the list in every case; the panel asks for the export only when clean.
    await host.waitForCall("trovel_exports_list_all", () => host.callsOf("trovel_exports_list_all").length >= 2);
    if (!edit) await host.waitForCall("trovel_export_get");
    await page.waitForFunction(
      (want) =>
        (document.querySelector('[data-testid="export-panel"] input') as HTMLInputElement | null)?.value === want,
      shown,
    );
    expect(host.callsOf("trovel_export_get")).toHaveLength(edit ? 0 : 1);
    await t.close();
  });
});

describe("project thumbnails", () => {
  test("a frame grab whose video never loads logs the time-out, and one whose video fails logs its media error", async () => {
    const warnings: string[] = [];
    const items = [
      exportItem({ id: "exp-broken", projectId: "proj-broken", projectName: "Broken", fileName: "broken.mp4" }),
      exportItem({ id: "exp-stalled", projectId: "proj-stalled", projectName: "Stalled", fileName: "stalled.mp4" }),
    ];
    const t = await openTab({
      query: "tab=publish",
      items,
      beforeLoad: async (page) => {
        page.on("console", (m) => {
          if (m.type() === "warning") warnings.push(m.text());
        });
        await page.route("**/media/exports/broken.mp4", (route) => route.fulfill({ status: 404, body: "" }));
        // A server too busy to answer: the request is never answered.
        await page.route("**/media/exports/stalled.mp4", () => {});
      },
    });
    const logged = (project: string) => warnings.find((w) => w.includes(`project thumbnail failed ${project}`));
    const deadline = Date.now() + 20_000;
    while (!logged("proj-stalled") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    expect(logged("proj-broken")).toContain("thumbnail video failed before loadeddata (media error 4)");
    expect(logged("proj-stalled")).toContain("thumbnail video loadeddata timed out");
    await t.page.unrouteAll({ behavior: "ignoreErrors" });
    await t.close();
  }, 40_000);
});

describe("deleting an export", () => {
  // A hidden input is no text field: keys sent from one still reach the map.
  const fromHiddenInput = (page: Page, key: string) =>
    page.evaluate((key) => {
      const field = Object.assign(document.createElement("input"), { type: "hidden" });
      document.body.append(field);
      field.dispatchEvent(new KeyboardEvent("keydown", { key, code: key, bubbles: true }));
      field.remove();
    }, key);
  test.each([
    ["Delete twice", ["Delete", "Delete"], true, false],
    ["Escape in between", ["Delete", "Escape", "Delete"], false, false],
    ["Delete twice from a hidden input", ["Delete", "Delete"], true, true],
  ])("%s", async (_, keys, deleted, hidden) => {
    const t = await openTab({ query: "tab=publish", items: fixtureItems(), measure: true });
    await openExportPanel(t.page, "exp-a");
    const press = (key: string) => (hidden ? fromHiddenInput(t.page, key) : t.page.keyboard.press(key));
    await press(keys[0]);
    await t.page.getByTestId("delete-popover").waitFor();
    expect(await t.page.getByTestId("delete-popover").textContent()).toContain(
      "Press Delete again to remove this export.",
    );
    for (const key of keys.slice(1)) await press(key);
    if (deleted) {
      expect((await t.host.waitForCall("trovel_export_delete")).args).toEqual({ exportId: "exp-a" });
      await t.page.getByText("Export removed").waitFor();
    } else {
      expect(t.host.callsOf("trovel_export_delete")).toHaveLength(0);
      await t.page.getByTestId("delete-popover").waitFor();
    }
    await t.close();
  });

  test("at the canvas's right edge the popover keeps its width and stays on the canvas", async () => {
    const t = await openTab({ query: "tab=publish", items: fixtureItems(), measure: true });
    const { page } = t;
    await openExportPanel(page, "exp-a");
    const canvas = (await page.getByTestId("publish-canvas").boundingBox())!;
    const node = await page.evaluate(() => (window as any).__HALVEX_MAP_NODES__().find((n: any) => n.id === "exp-a"));
    await page.mouse.move(canvas.x + 20, canvas.y + 20);
    // Pans the export to 40 px from the canvas's right edge.
    await settled(page, () => page.mouse.wheel(node.x - (canvas.width - 40), 0));
    await page.keyboard.press("Delete");
    const popover = page.getByTestId("delete-popover");
    await popover.waitFor();
    const box = (await popover.boundingBox())!;
    expect(Math.round(box.width)).toBe(220);
    expect(box.x).toBeGreaterThanOrEqual(canvas.x);
    expect(box.x + box.width).toBeLessThanOrEqual(canvas.x + canvas.width);
    expect(box.height).toBeLessThan(90);
    await t.close();
  });

  test("the slide control deletes only past 85 % of its travel", async () => {
    const t = await openTab({ query: "tab=publish", items: fixtureItems(), measure: true });
    const { page } = t;
    await openExportPanel(page, "exp-a");
    const knob = page.getByRole("slider", { name: "Slide to delete" });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="slide-to-delete"]')?.getAttribute("aria-disabled") === "false",
    );
    const track = (await page.getByTestId("slide-to-delete").boundingBox())!;
    const travel = track.width - 44;
    await knob.scrollIntoViewIfNeeded();
    for (const [fraction, deletes] of [
      [0.8, false],
      [0.9, true],
    ] as const) {
      // The knob rests at the start (its spring-back has finished).
      await page.waitForFunction(
        () => getComputedStyle(document.querySelector('[role="slider"]')!).transform === "matrix(1, 0, 0, 1, 0, 0)",
      );
      await knob.hover();
      const k = (await knob.boundingBox())!;
      await page.mouse.move(k.x + 20, k.y + 20);
      await page.mouse.down();
      await page.mouse.move(k.x + 20 + travel * fraction, k.y + 20, { steps: 4 });
      await page.mouse.up();
      if (deletes) await t.host.waitForCall("trovel_export_delete");
      else {
        await page.waitForFunction(
          () => document.querySelector('[role="slider"]')?.getAttribute("aria-valuenow") === "0",
        );
        expect(t.host.callsOf("trovel_export_delete")).toHaveLength(0);
      }
    }
    await t.close();
  });
});

describe("owners", () => {
  test("choosing a second TikTok account replaces the first with one removal and one save", async () => {
    const stored = [{ id: "s1", ownerId: "owner-1", platform: "tiktok", externalId: "tt1", displayName: "Tok One" }];
    const t = await openTab({
      query: "tab=owners&online=1",
      commands: {
        trovel_owner_channels_list: () => stored,
        trovel_owner_channel_delete: null,
        trovel_owner_channel_upsert: ({ channel }: { channel: Record<string, unknown> }) => ({ id: "s2", ...channel }),
      },
      answers: {
        "GET /social/status": () => ({
          body: {
            platforms: {
              tiktok: {
                connections: [
                  { id: "c1", externalAccountId: "tt1", displayName: "Tok One" },
                  { id: "c2", externalAccountId: "tt2", displayName: "Tok Two" },
                ],
              },
            },
          },
        }),
      },
    });
    const { page } = t;
    await page.getByRole("button", { name: "Open" }).click();
    expect(await page.getByTestId("back-link").textContent()).toBe("Back to owners");
    await page.getByTestId("channel-row").getByText("Available").waitFor();
    await page.getByRole("button", { name: "Manage channels" }).click();
    await page.getByTestId("chooser-row").filter({ hasText: "Tok Two" }).click();
    await t.host.waitForCall("trovel_owner_channel_upsert");
    await page.waitForFunction(
      () => !document.querySelector('[data-testid="chooser-row"]')?.closest('[style*="pointer-events: none"]'),
    );
    expect(t.host.callsOf("trovel_owner_channel_delete").map((c) => c.args)).toEqual([{ channelId: "s1" }]);
    expect(t.host.callsOf("trovel_owner_channel_upsert").map((c) => c.args.channel)).toEqual([
      { ownerId: "owner-1", platform: "tiktok", externalId: "tt2", displayName: "Tok Two" },
    ]);
    await t.close();
  });
});

describe("integrations", () => {
  test("signed out, the tab asks to log in and sends nothing to the server", async () => {
    const t = await openTab({ query: "tab=integrations" });
    await t.page.getByText("Log in to use integrations").waitFor();
    expect(await t.page.getByRole("button", { name: "Log in" }).count()).toBe(1);
    expect(t.account.calls).toEqual([]);
    await t.close();
  });

  test("two YouTube connections are two rows; disconnecting one asks the server for that one", async () => {
    let connections = [
      { id: "y1", displayName: "Main", googleEmail: "a@example.com" },
      { id: "y2", displayName: "Brand", externalAccountId: "UC2" },
    ];
    const t = await openTab({
      query: "tab=integrations&online=1",
      answers: {
        "GET /social/status": () => ({
          body: {
            platforms: {
              youtube: { connected: true, connections },
              facebook: { connections: [{ id: "f1", displayName: "Page" }] },
            },
          },
        }),
        "GET /social/youtube/disconnect": () => {
          connections = connections.filter((c) => c.id !== "y2");
          return { body: {} };
        },
        "GET /social/youtube/status": () => ({ body: { connected: true, connections } }),
      },
    });
    const { page } = t;
    const youtube = page.getByTestId("integration-youtube");
    await youtube.getByText("Brand", { exact: true }).waitFor();
    expect(await youtube.getByTestId("connection-row").count()).toBe(2);
    // A coming-soon platform cannot be added, but its connection still lists.
    expect(
      await page.getByTestId("integration-facebook").getByRole("button", { name: "Add account" }).isDisabled(),
    ).toBe(true);
    await page.getByTestId("integration-facebook").getByText("Page", { exact: true }).waitFor();
    await youtube
      .getByTestId("connection-row")
      .filter({ hasText: "Brand" })
      .getByRole("button", { name: "Disconnect" })
      .click();
    await page.getByText("YouTube disconnected").waitFor();
    expect(await youtube.getByTestId("connection-row").count()).toBe(1);
    expect(t.account.calls.find((c) => c.url === "/social/youtube/disconnect")).toBeTruthy();
    await t.close();
  });
});

describe("publishing an export", () => {
  const bytes = () => new Uint8Array(2048).fill(7);
  const tiktokStatus = { tiktok: { connections: [{ id: "tc1", externalAccountId: "tt1", displayName: "Tok" }] } };
  const tiktokChannel = [{ id: "s1", ownerId: "owner-1", platform: "tiktok", externalId: "tt1", displayName: "Tok" }];

  async function openPublish(
    item: Record<string, unknown>,
    commands: Record<string, unknown>,
    answers: FakeAccount["answers"],
  ) {
    const t = await openTab({
      query: "tab=publish&online=1",
      items: [item],
      measure: true,
      commands: { read_trovel_export_file_bytes: bytes, ...commands },
      answers,
    });
    await clickNode(t.page, "project:proj-1", t.page.getByTestId("project-panel"));
    return t;
  }

  async function fillTikTok(page: Page) {
    await page.getByRole("combobox", { name: "Privacy (required)" }).click();
    await page.getByRole("option", { name: "Everyone" }).click();
    await page.getByLabel("By posting, you agree to TikTok's Music Usage Confirmation").check();
  }

  const upserts = (t: Open) => t.host.callsOf("trovel_export_publish_upsert").map((c) => c.args.publish);

  test("YouTube: pending record, direct upload, succeeded record with the watch address", async () => {
    const t = await openPublish(
      exportItem({ id: "exp-y", formatId: "youtube", formatLabel: "YouTube", width: 1920, height: 1080 }),
      {
        trovel_owner_channels_list: [
          { id: "s1", ownerId: "owner-1", platform: "youtube", externalId: "UC1", displayName: "Main" },
        ],
      },
      {
        "GET /social/status": () => ({
          body: {
            platforms: {
              youtube: { connected: true, connections: [{ id: "yc1", externalAccountId: "UC1", displayName: "Main" }] },
            },
          },
        }),
        "POST /social/youtube/trovel/publish/init": () => ({ body: { jobId: "job-1", accessToken: "at" } }),
        "POST https://www.googleapis.com/upload/youtube/v3/videos": () => ({
          headers: { location: "https://upload.example/put/1" },
        }),
        "PUT https://upload.example/put/1": () => ({ body: { id: "vid1" } }),
        "POST /social/publish/job-1/complete": () => ({ body: {} }),
      },
    );
    const { page } = t;
    await page.getByRole("button", { name: "Publish to YouTube" }).click();
    await page.getByRole("heading", { name: "Publish to YouTube" }).waitFor();
    expect(await page.getByLabel("Title").inputValue()).toBe("A title");
    await page.getByRole("button", { name: "Publish", exact: true }).click();
    await page.getByRole("heading", { name: "Published to YouTube" }).waitFor();
    expect(upserts(t).map((p) => [p.status, p.watchUrl, p.externalId])).toEqual([
      ["pending", null, null],
      ["succeeded", "https://www.youtube.com/watch?v=vid1", "vid1"],
    ]);
    const init = t.account.calls.find((c) => c.url === "/social/youtube/trovel/publish/init")!;
    expect(init.body).toMatchObject({
      exportId: "exp-y",
      privacyStatus: "private",
      title: "A title",
      connectionId: "yc1",
      fileSize: 2048,
    });
    await t.close();
  });

  test.each([
    [
      "a 409 already published marks the platform published without a failure",
      { clipEndSec: 30 },
      {
        "POST /social/tiktok/trovel/staging": () => ({
          status: 409,
          body: { message: "Export already published to TikTok" },
        }),
      },
      ["pending", "succeeded"],
      "Already published",
    ],
    [
      "a 409 for a running publish writes nothing more",
      { clipEndSec: 30 },
      { "POST /social/tiktok/trovel/staging": () => ({ status: 409, body: { message: "A publish is running" } }) },
      ["pending"],
      "Publishing in progress",
    ],
    [
      "a clip longer than the account allows fails before any upload",
      { clipEndSec: 61 },
      {},
      ["pending", "failed"],
      "This TikTok account allows videos up to 60 seconds.",
    ],
  ])("TikTok: %s", async (_, over, answers, statuses, message) => {
    const t = await openPublish(
      exportItem({ id: "exp-t", ...over }),
      { trovel_owner_channels_list: tiktokChannel },
      {
        "GET /social/status": () => ({ body: { platforms: tiktokStatus } }),
        "GET /social/tiktok/creator-info": () => ({
          body: {
            nickname: "tok",
            username: "tok1",
            canPost: true,
            privacyLevelOptions: ["PUBLIC_TO_EVERYONE", "SELF_ONLY"],
            maxVideoPostDurationSec: 60,
          },
        }),
        ...answers,
      },
    );
    const { page } = t;
    await page.getByRole("button", { name: "Publish to TikTok" }).click();
    await page.getByText("@tok1").waitFor();
    const submit = page.getByRole("button", { name: "Publish", exact: true });
    expect(await submit.isDisabled()).toBe(true);
    await fillTikTok(page);
    await submit.click();
    await page.getByText(message).first().waitFor();
    expect(upserts(t).map((p) => p.status)).toEqual(statuses);
    if (statuses.includes("failed")) {
      expect(upserts(t).at(-1).errorMessage).toBe(message);
      expect(t.account.calls.some((c) => c.url.includes("staging"))).toBe(false);
    }
    await t.close();
  });
});
