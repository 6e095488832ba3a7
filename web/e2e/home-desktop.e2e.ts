// The home page in the real program on a temporary home: projects are rows
// of the real database, and the MCP tab's snippet starts the console
// program for an outside MCP client.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import { desktopUnavailable, programDatabase, startAtProjects, type Desktop, type Session } from "./support/desktop";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program home page test: ${missing}`);

let desktop: Desktop;
let app: Session;

beforeAll(async () => {
  if (missing) return;
  ({ desktop, app } = await startAtProjects());
});
afterAll(async () => {
  await desktop?.stop();
});

const rows = (sql: string) =>
  execFileSync("sqlite3", ["-json", programDatabase(desktop), sql])
    .toString()
    .trim();

// The element's text field, typed into as a user would.
async function type(css: string, text: string) {
  await app.waitInPage(`document.querySelector(${JSON.stringify(css)})`);
  const field = await app.find(css);
  await app.click(field);
  // Backspaces at the end, as React sees only typed input.
  const length = await app.execute<number>(`return document.querySelector(arguments[0]).value.length`, css);
  await app.command("POST", `/element/${field}/value`, { text: "\uE010" + "\uE003".repeat(length) + text });
}

async function clickButton(label: string) {
  await app.waitInPage(
    `[...document.querySelectorAll("button")].some((b) => b.textContent === ${JSON.stringify(label)} && !b.disabled)`,
  );
  await app.execute(
    `[...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0] && !b.disabled).click()`,
    label,
  );
}

test.skipIf(missing)("a project is created and renamed, and survives a reload as a database row", async () => {
  // Speech is not set up on a fresh machine, so the first project comes in
  // through the page's own store command; the second through the dialog.
  await app.executeAsync(
    `const done = arguments[arguments.length - 1];
     fetch("ipc://localhost/local_project_put", { method: "POST", headers: { "Content-Type": "application/json" },
       body: JSON.stringify({ ownerId: "halvex-local-workspace-v1", project: { id: "2b1c7f1e-8a11-4d53-9d55-6f5d2b3f9a01", name: "Seeded", projectType: "trovel",
         createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z" } }) }).then((r) => done(r.status));`,
  );
  await app.command("POST", "/refresh", {});
  await clickButton("New clip project");
  await type('input[placeholder="e.g. Podcast episode 12"]', "Desk test");
  await clickButton("Create project");
  await app.waitInPage(`/^\\/trovel\\/[0-9a-f-]{36}$/.test(location.pathname)`);
  const id = new URL(await app.url()).pathname.split("/")[2];
  await app.command("POST", "/url", { url: new URL("/trovel", await app.url()).href });
  await app.waitInPage(
    `[...document.querySelectorAll('[data-testid="project-name"]')].map((e) => e.textContent).join() === "Desk test,Seeded"`,
    30_000,
  );

  await app.execute(`document.querySelector('[data-testid="project-card"] button:nth-of-type(2)').click()`);
  await type('input[placeholder="Enter project name"]', "Desk renamed");
  await clickButton("Save changes");
  await app.waitInPage(`document.querySelector('[data-testid="project-name"]')?.textContent === "Desk renamed"`);

  await app.command("POST", "/refresh", {});
  await app.waitInPage(
    `document.querySelector('[data-testid="project-name"]')?.textContent === "Desk renamed"`,
    30_000,
  );
  expect(JSON.parse(rows(`SELECT name, project_type FROM local_projects WHERE id = '${id}'`))).toEqual([
    { name: "Desk renamed", project_type: "trovel" },
  ]);
});

test.skipIf(missing)(
  "the MCP tab's snippet starts halvex-mcp for an outside client, which lists the seven tools",
  async () => {
    await clickButton("MCP");
    await app.waitInPage(`document.querySelector('[data-testid="mcp-snippet"]')`, 30_000);
    const snippet = JSON.parse(await app.text(await app.find('[data-testid="mcp-snippet"]')));
    const server = snippet.mcpServers.halvex;
    expect(server).toMatchObject({ type: "stdio", args: [] });
    expect(path.basename(server.command)).toBe("halvex-mcp");
    expect(await app.text(await app.find('[data-testid="mcp-HTTP URL"]'))).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/mcp$/);

    const transport = new StdioClientTransport({
      command: server.command,
      args: server.args,
      // The program's own home, so the console program opens the same database.
      env: {
        ...getDefaultEnvironment(),
        HOME: desktop.home,
        XDG_DATA_HOME: desktop.env.XDG_DATA_HOME,
        HALVEX_MCP_PORT: "1",
      },
      stderr: "pipe",
    });
    const client = new Client({ name: "home-test", version: "1.0.0" });
    await client.connect(transport);
    try {
      const tools = (await client.listTools()).tools.map((t) => t.name).sort();
      expect(tools).toEqual(
        [
          "get_ai_clips",
          "get_export_details",
          "get_project_transcript",
          "list_exports",
          "list_projects",
          "patch_ai_clips",
          "patch_export_social_metadata",
        ].sort(),
      );
      const listed = await client.callTool({ name: "list_projects", arguments: {} });
      expect(JSON.stringify(listed.content)).toContain("Desk renamed");
    } finally {
      await client.close();
    }
  },
);
