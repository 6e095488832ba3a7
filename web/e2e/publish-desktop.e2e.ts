// The publish map in the real program on a temporary home: owners, projects
// and exports are rows the program's own commands write into its database,
// and a title an outside agent writes through halvex-mcp reaches the open
// export panel without a reload.
import { writeFileSync } from "node:fs";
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
async function command<T = unknown>(name: string, args: unknown): Promise<T> {
  const answer = await app.executeAsync<{ status: number; text: string }>(
    `const done = arguments[arguments.length - 1];
     fetch("ipc://localhost/" + arguments[0], { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(arguments[1]) })
       .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`,
    name,
    args,
  );
  if (answer.status !== 200) throw new Error(`${name} failed (${answer.status}): ${answer.text}`);
  return (answer.text ? JSON.parse(answer.text) : null) as T;
}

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
