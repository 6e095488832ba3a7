// The publish map in the real program on a temporary home: owners, projects
// and exports are rows the program's own commands write into its database,
// and a title an outside agent writes through halvex-mcp reaches the open
// export panel without a reload. On the same program: a map of 2,000
// exports, all of it on the canvas after a fit.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import {
  PROGRAM,
  desktopUnavailable,
  programDatabase,
  startAtProjects,
  type Desktop,
  type Session,
} from "./support/desktop";
import { incompleteExport, pageCommand, seedExportMap } from "./support/export-map";
import { decodePng } from "./support/media";
import { SCREENSHOT_DIR } from "./support/paths";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program publish map test: ${missing}`);

let desktop: Desktop;
let app: Session;

beforeAll(async () => {
  if (missing) return;
  ({ desktop, app } = await startAtProjects());
});
afterAll(async () => {
  await desktop?.stop();
});

const WORKSPACE = "halvex-local-workspace-v1";
const owners = [
  { id: "owner-ada", name: "Ada Studio" },
  { id: "owner-bo", name: "Bo Media" },
];
const projects = [
  { id: "5d0f5a52-6a3b-4c1e-9f0e-0a1b2c3d4e01", name: "Harbour talk", owner: "owner-ada" },
  { id: "5d0f5a52-6a3b-4c1e-9f0e-0a1b2c3d4e02", name: "Garden walk", owner: "owner-ada" },
  { id: "5d0f5a52-6a3b-4c1e-9f0e-0a1b2c3d4e03", name: "Night market", owner: "owner-bo" },
];
const exports = [
  { id: "exp-harbour-0", project: 0, clipIndex: 0, formatId: "vertical-short" },
  { id: "exp-harbour-1", project: 0, clipIndex: 1, formatId: "youtube" },
  { id: "exp-garden-0", project: 1, clipIndex: 0, formatId: "vertical-short" },
  { id: "exp-market-0", project: 2, clipIndex: 0, formatId: "vertical-short" },
  { id: "exp-market-1", project: 2, clipIndex: 1, formatId: "instagram" },
];

// Runs one of the program's commands from the page, as the page does.
const command = <T = unknown>(name: string, args: unknown) => pageCommand<T>(app, name, args);

async function seed() {
  for (const owner of owners) await command("trovel_owner_upsert", { owner });
  const stamp = "2026-02-01T10:00:00.000Z";
  for (const p of projects) {
    await command("local_project_put", {
      ownerId: WORKSPACE,
      project: { id: p.id, name: p.name, projectType: "trovel", createdAt: stamp, updatedAt: stamp },
    });
    await command("trovel_project_set_owner", { projectId: p.id, ownerId: p.owner });
  }
  for (const [n, e] of exports.entries()) {
    const projectId = projects[e.project].id;
    const fileName = `clip-${e.clipIndex + 1}-${e.formatId}.mp4`;
    // A placeholder file where the program keeps the export, so the map's
    // clean-up of exports missing on disk keeps the row.
    const folder = await command<string>("ensure_trovel_project_exports_dir", { projectId });
    writeFileSync(path.join(folder, fileName), "placeholder");
    await command("trovel_export_upsert", {
      projectId,
      export: {
        id: e.id,
        clipIndex: e.clipIndex,
        formatId: e.formatId,
        fileName,
        relativePath: `data/exports/${fileName}`,
        width: 1080,
        height: 1920,
        fileSize: 11,
        exportedAt: `2026-02-01T10:0${n}:00.000Z`,
        socialTitle: `Title of ${e.id}`,
      },
    });
  }
}

// Clicks a node of the map where the canvas draws it, with the pointer.
async function clickNode(id: string) {
  await app.waitInPage(
    `document.querySelector('[data-testid="publish-graph"]')?.getAttribute("data-idle") === "1"`,
    30_000,
  );
  const at = await app.execute<{ x: number; y: number }>(
    `const box = document.querySelector('[data-testid="publish-canvas"]').getBoundingClientRect();
     const node = window.__HALVEX_MAP_NODES__().find((n) => n.id === arguments[0]);
     return { x: Math.round(box.left + node.x), y: Math.round(box.top + node.y) };`,
    id,
  );
  await app.command("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: "viewport", x: at.x, y: at.y, duration: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await app.command("DELETE", "/actions");
}

const panelTitle = `document.querySelector('[data-testid="export-panel"] input')?.value`;

test.skipIf(missing)(
  "the map shows the seeded exports, and a title patched through halvex-mcp reaches the open panel",
  async () => {
    await seed();
    // The map tells where it drew each node once this log exists.
    await app.execute(`window.__HALVEX_MAP_FRAMES__ = []`);
    await app.waitInPage(`[...document.querySelectorAll("button")].some((b) => b.textContent === "Publish")`);
    await app.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Publish").click()`);
    await app.waitInPage(
      `typeof window.__HALVEX_MAP_NODES__ === "function" && window.__HALVEX_MAP_NODES__().length === 10`,
      30_000,
    );

    const nodes = (await app.execute<string[]>(`return window.__HALVEX_MAP_NODES__().map((n) => n.id)`)).sort();
    expect(nodes).toEqual(
      [
        ...exports.map((e) => e.id),
        ...projects.map((p) => `project:${p.id}`),
        ...owners.map((o) => `owner:${o.id}`),
      ].sort(),
    );

    // The project hub lists its two exports; a row's preview opens the export's panel.
    await clickNode(`project:${projects[2].id}`);
    await app.waitInPage(
      `document.querySelectorAll('[data-testid="project-panel"] [data-testid="publish-row"]').length === 2`,
    );
    await app.execute(
      `document.querySelector('[data-testid="project-panel"] button[aria-label="Preview clip 1"]').click()`,
    );
    await app.waitInPage(`document.querySelector('[data-testid="export-panel"]')`).catch(async (e) => {
      throw new Error(
        `${e.message}\n${await app.execute(`return document.querySelector('[data-testid="publish-tab"]').innerText`)}`,
      );
    });
    await app.waitInPage(`${panelTitle} === "Title of exp-market-0"`);
    await app.execute(`window.__publishMark = true`);

    // halvex-mcp on the program's database and loopback port, as an agent runs it.
    const url = new URL(await command<string>("get_halvex_mcp_http_url", {}));
    const transport = new StdioClientTransport({
      command: path.join(path.dirname(PROGRAM), "halvex-mcp"),
      args: [],
      env: {
        ...getDefaultEnvironment(),
        HOME: desktop.home,
        HALVEX_DB_PATH: programDatabase(desktop),
        HALVEX_MCP_PORT: url.port,
      },
      stderr: "pipe",
    });
    const client = new Client({ name: "publish-test", version: "1.0.0" });
    await client.connect(transport);
    try {
      const patched = await client.callTool({
        name: "patch_export_social_metadata",
        arguments: { exportId: "exp-market-0", title: "Lanterns after dark", mode: "overwrite" },
      });
      expect(patched.isError).toBeFalsy();
      expect(JSON.stringify(patched.content)).toContain("Lanterns after dark");
    } finally {
      await client.close();
    }

    await app.waitInPage(`${panelTitle} === "Lanterns after dark"`);
    // The same page all along: a reload would have dropped this mark.
    expect(await app.execute<boolean>(`return window.__publishMark === true`)).toBe(true);
  },
);

// 2,000 exports in 20 projects of 4 owners; every third one lacks its
// title (red status dot), the others are ready (yellow).
const LARGE = { exports: 2000, projects: 20, owners: 4 };
const STATUS_RGB = { incomplete: [0xef, 0x44, 0x44], ready: [0xea, 0xb3, 0x08] };

// Waits longer than the driver lets one script run, in turns.
async function waitLong(predicate: string, timeoutMs: number) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await app.waitInPage(predicate, 20_000);
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

const graphIdle = `document.querySelector('[data-testid="publish-graph"]')?.getAttribute("data-idle") === "1"`;

// Presses a map button and waits until the draws it starts have come to rest.
async function pressAndSettle(script: string) {
  await app.execute(`window.__HALVEX_MAP_FRAMES__ = []; ${script}`);
  await waitLong(`window.__HALVEX_MAP_FRAMES__.length > 0 && ${graphIdle}`, 60_000);
}

// What the window shows of every node: how many lie outside the canvas or
// the window, and how many of the generated exports have no pixel of their
// status colour within 6 px of their point (those with another node within
// 8 px may be covered and are not counted).
async function shownNodes() {
  const layout = await app.execute<{
    canvas: { left: number; top: number; width: number; height: number };
    viewport: { width: number; height: number };
    nodes: { id: string; x: number; y: number }[];
  }>(
    `const r = document.querySelector('[data-testid="publish-canvas"]').getBoundingClientRect();
     return { canvas: { left: r.left, top: r.top, width: r.width, height: r.height },
              viewport: { width: window.innerWidth, height: window.innerHeight },
              nodes: window.__HALVEX_MAP_NODES__() };`,
  );
  const shot = decodePng(await app.screenshot());
  const scale = shot.width / layout.viewport.width;
  const pixel = (x: number, y: number) => {
    const i = (Math.round(y * scale) * shot.width + Math.round(x * scale)) * 3;
    return [shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2]];
  };
  const { canvas, viewport, nodes } = layout;
  const right = Math.min(canvas.left + canvas.width, viewport.width);
  const bottom = Math.min(canvas.top + canvas.height, viewport.height);
  let outside = 0;
  let noStatus = 0;
  const crowded = (n: { x: number; y: number }) => nodes.some((o) => o !== n && Math.hypot(o.x - n.x, o.y - n.y) < 8);
  for (const n of nodes) {
    const x = canvas.left + n.x;
    const y = canvas.top + n.y;
    if (x < canvas.left || y < canvas.top || x >= right || y >= bottom) {
      outside++;
      continue;
    }
    const m = /^big-(\d+)$/.exec(n.id);
    if (!m || crowded(n)) continue;
    const want = incompleteExport(Number(m[1])) ? STATUS_RGB.incomplete : STATUS_RGB.ready;
    let found = false;
    for (let dy = -6; dy <= 6 && !found; dy++)
      for (let dx = -6; dx <= 6 && !found; dx++) {
        const px = Math.min(right - 1, Math.max(canvas.left, x + dx));
        const py = Math.min(bottom - 1, Math.max(canvas.top, y + dy));
        found = pixel(px, py).every((v, k) => Math.abs(v - want[k]) < 40);
      }
    if (!found) noStatus++;
  }
  return { count: nodes.length, outside, noStatus };
}

test.skipIf(missing)(
  "2,000 exports in 20 projects: after Fit to view every node is drawn on the visible canvas, also after the panel is resized",
  async () => {
    await app.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Projects").click()`);
    await seedExportMap(app, LARGE);
    const total = LARGE.exports + LARGE.projects + LARGE.owners + exports.length + projects.length + owners.length;
    const fit = `document.querySelector('[data-testid="publish-graph"] button[aria-label="Fit to view (Shift Z)"]').click()`;
    // The tab loads anew, and so reads the new rows; the layout comes to
    // rest before the fit.
    const openMap = async () => {
      await app.waitInPage(
        `[...document.querySelectorAll("button")].some((b) => b.textContent === "Projects")`,
        30_000,
      );
      await app.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Projects").click()`);
      await app.waitInPage(`document.querySelector('button[aria-pressed="true"]')?.textContent === "Projects"`);
      await app.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Publish").click()`);
      await waitLong(graphIdle, 120_000);
      await pressAndSettle(fit);
      expect(await app.execute<number>(`return window.__HALVEX_MAP_NODES__().length`)).toBe(total);
    };
    await openMap();
    expect(await shownNodes()).toEqual({ count: total, outside: 0, noStatus: 0 });
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-publish-large-map.png"), await app.screenshot());

    // A wider detail panel leaves the map less room: it fits again.
    const before = await app.execute<number>(
      `return document.querySelector('[data-testid="publish-canvas"]').getBoundingClientRect().width`,
    );
    await pressAndSettle(
      `const s = document.querySelector('[role="separator"][aria-label="Resize detail panel"]');
       for (let i = 0; i < 12; i++) s.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));`,
    );
    await app.waitInPage(
      `document.querySelector('[data-testid="publish-canvas"]').getBoundingClientRect().width < ${before - 100} && ${graphIdle}`,
    );
    await app.steadyFrames();
    expect(await shownNodes()).toEqual({ count: total, outside: 0, noStatus: 0 });
  },
  300_000,
);
