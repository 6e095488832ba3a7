// The home page in headless Chromium over the stand-in host: tabs and deep
// links, the project pages, the set-up checklist, model downloads and their
// progress events, the engine choice, the agent prompt and the MCP snippet.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { openApp, screenshot, startPageServer, type OpenApp } from "./support/page";
import type { CommandTable } from "./support/stand-in-host";
import type { StaticServer } from "./support/static-server";

let browser: Browser;
let server: StaticServer;
beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), startPageServer()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const SETTINGS = "trovel:settings:v2";
const installed = (yes: boolean) => ({
  installed: yes,
  loaded: false,
  path: yes ? "/models/x" : null,
  provider: yes ? "cpu" : null,
  source: yes ? "cache" : "missing",
});

// A project table kept in the test, newest update first.
function projectTable(count: number) {
  const rows = Array.from({ length: count }, (_, i) => ({
    id: `p-${String(i).padStart(3, "0")}`,
    name: `Project ${i}`,
    description: null,
    projectType: "trovel",
    updatedAt: new Date(Date.UTC(2026, 0, 1) + (count - i) * 60_000).toISOString(),
  }));
  const commands: CommandTable = {
    local_project_list: ({ query }: any) => ({
      data: rows.slice((query.page - 1) * query.limit, query.page * query.limit),
      total: rows.length,
      page: query.page,
      limit: query.limit,
    }),
    local_project_get: ({ id }: any) => rows.find((r) => r.id === id) ?? null,
    local_project_put: ({ project }: any) => {
      const at = rows.findIndex((r) => r.id === project.id);
      if (at >= 0) rows.splice(at, 1);
      rows.unshift(project);
      return project;
    },
    local_project_delete: ({ id }: any) => {
      rows.splice(
        rows.findIndex((r) => r.id === id),
        1,
      );
      return null;
    },
    remove_trovel_project_data_dir: null,
    local_record_get: null,
  };
  return { rows, commands };
}

interface Setup {
  vocals?: boolean;
  parakeet?: boolean;
  whisper?: boolean;
  keys?: Record<string, string>;
  projects?: number;
  engine?: string;
  prompt?: string;
  extra?: CommandTable;
  settings?: Record<string, unknown>;
}

function homeCommands(setup: Setup) {
  const keys = { ...setup.keys };
  const table = projectTable(setup.projects ?? 0);
  const commands: CommandTable = {
    ...table.commands,
    get_vocals_isolate_model_status: installed(!!setup.vocals),
    get_parakeet_model_status: installed(!!setup.parakeet),
    get_whisper_model_status: installed(!!setup.whisper),
    secure_credential_get: ({ key }: any) => keys[key] ?? null,
    secure_credential_set: ({ key, value }: any) => {
      keys[key] = value;
      return null;
    },
    secure_credential_delete: ({ key }: any) => {
      delete keys[key];
      return null;
    },
    check_for_app_update: null,
    ...setup.extra,
  };
  // An entry set to undefined is a command the program does not have.
  for (const [name, value] of Object.entries(commands)) if (value === undefined) delete commands[name];
  return { commands, keys, rows: table.rows };
}

async function openHome(setup: Setup = {}, path = "/trovel") {
  const { commands, keys, rows } = homeCommands(setup);
  const stored: Record<string, unknown> = { ...setup.settings };
  if (setup.engine) stored.transcription = { engine: setup.engine };
  if (setup.prompt !== undefined) stored.publish = { fillMetadataAgentPrompt: setup.prompt };
  const app = await openApp(browser, server, { path, commands, localStorage: { [SETTINGS]: JSON.stringify(stored) } });
  await app.page.getByTestId("title-bar").waitFor();
  return { app, keys, rows };
}

const storedSettings = (app: OpenApp) =>
  app.page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "{}"), SETTINGS);
const pressed = (app: OpenApp) => app.page.locator('button[aria-pressed="true"]').textContent();

test.each([
  ["/trovel?tab=publish", "Publish", "/trovel"],
  ["/trovel?tab=settings&from=x", "Settings", "/trovel?from=x"],
  ["/trovel?tab=projects", "Projects", "/trovel?tab=projects"],
  ["/trovel?tab=bogus", "Projects", "/trovel?tab=bogus"],
])("deep link %s opens %s and leaves %s", async (path, tab, address) => {
  const { app } = await openHome({}, path);
  await app.page.waitForFunction((t) => document.querySelector('button[aria-pressed="true"]')?.textContent === t, tab);
  const url = new URL(app.page.url());
  expect(url.pathname + url.search).toBe(address);
  await app.close();
});

test("switching tabs and back to projects refreshes the readiness", async () => {
  const { app } = await openHome({ projects: 1 });
  await app.page.getByTestId("project-card").waitFor();
  const before = app.host.callsOf("get_vocals_isolate_model_status").length;
  await app.page.getByRole("button", { name: "MCP", exact: true }).click();
  expect(await pressed(app)).toBe("MCP");
  await app.page.getByRole("button", { name: "Projects", exact: true }).click();
  await app.host.waitForCall(
    "get_vocals_isolate_model_status",
    () => app.host.callsOf("get_vocals_isolate_model_status").length > before,
  );
  await app.close();
});

test("deleting the only project on page 3 shows page 2", async () => {
  const { app, rows } = await openHome({ projects: 21, vocals: true, parakeet: true });
  const page = app.page;
  await page.getByRole("button", { name: "Go to page 3" }).click();
  await page.getByText("Project 20", { exact: true }).waitFor();
  expect(await page.getByTestId("project-card").count()).toBe(1);
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByRole("button", { name: "Delete Project" }).click();
  await page.getByText('Project "Project 20" was successfully deleted').waitFor();
  await page.getByText("Project 19", { exact: true }).waitFor();
  expect(await page.getByTestId("project-card").count()).toBe(10);
  expect(await page.locator('button[aria-current="page"]').textContent()).toBe("2");
  expect(rows).toHaveLength(20);
  // The data folder went first, then the record.
  const order = app.host.calls
    .map((c) => c.command)
    .filter((c) => c === "remove_trovel_project_data_dir" || c === "local_project_delete");
  expect(order).toEqual(["remove_trovel_project_data_dir", "local_project_delete"]);
  await app.close();
});

test("a deletion whose folder removal fails keeps the project", async () => {
  const { app, rows } = await openHome({
    projects: 2,
    extra: {
      remove_trovel_project_data_dir: () => {
        throw "Permission denied";
      },
    },
  });
  await app.page.getByText("Project 0", { exact: true }).waitFor();
  await app.page.getByRole("button", { name: "Delete", exact: true }).first().click();
  await app.page.getByRole("button", { name: "Delete Project" }).click();
  await app.page.getByText("Failed to delete project").waitFor();
  expect(app.host.callsOf("local_project_delete")).toHaveLength(0);
  expect(rows).toHaveLength(2);
  expect(await app.page.getByTestId("project-card").count()).toBe(2);
  await app.close();
});

test("a project is created, listed first and opened", async () => {
  const { app, rows } = await openHome({ projects: 3, vocals: true, parakeet: true });
  const page = app.page;
  await page.getByRole("button", { name: "New clip project" }).click();
  const create = page.getByRole("button", { name: "Create project" });
  await page.getByLabel("Project name").fill("   ");
  expect(await create.isDisabled()).toBe(true);
  await page.getByLabel("Project name").press("Enter");
  await page.getByText("Project name is required").waitFor();
  await page.getByLabel("Project name").fill("  Episode 12 ");
  await create.click();
  await page.waitForURL(/\/trovel\/[0-9a-f-]{36}$/);
  expect(rows[0]).toMatchObject({
    name: "Episode 12",
    description: "Kelvra Trovel project",
    projectType: "trovel",
    status: "draft",
  });
  await app.close();
});

describe("set-up checklist", () => {
  test.each([
    {
      name: "no vocals, a Groq key",
      setup: { keys: { "speech.groq-api-key": "gsk_abcdef1234" } },
      step1: false,
      step2: true,
      canCreate: false,
    },
    { name: "vocals, nothing else", setup: { vocals: true }, step1: true, step2: false, canCreate: false },
    { name: "nothing at all", setup: {}, step1: false, step2: false, canCreate: false },
  ])("$name", async ({ setup, step1, step2, canCreate }) => {
    const { app } = await openHome(setup);
    await app.page.getByTestId("setup-checklist").waitFor();
    expect(await app.page.getByTestId("step-1").getAttribute("data-ready")).toBe(String(step1));
    expect(await app.page.getByTestId("step-2").getAttribute("data-ready")).toBe(String(step2));
    expect(await app.page.getByRole("button", { name: "New clip project" }).isDisabled()).toBe(!canCreate);
    if (step2) await app.page.getByText("Key saved (••••1234)").waitFor();
    await app.close();
  });

  test("ready set-up without projects offers the first project; one project enables creating", async () => {
    for (const [setup, text] of [
      [{ vocals: true, whisper: true }, "No Trovel projects yet"],
      [{ projects: 1 }, "Project 0"],
    ] as const) {
      const { app } = await openHome(setup);
      await app.page.getByText(text, { exact: true }).waitFor();
      expect(await app.page.getByTestId("setup-checklist").count()).toBe(0);
      expect(await app.page.getByRole("button", { name: "New clip project" }).isDisabled()).toBe(false);
      await app.close();
    }
  });

  test("missing model commands count as loaded with their errors shown", async () => {
    const { app } = await openHome({
      extra: {
        get_vocals_isolate_model_status: undefined,
        get_parakeet_model_status: undefined,
        get_whisper_model_status: undefined,
      },
    });
    await app.page.getByTestId("setup-checklist").waitFor();
    await app.page.getByText("Command get_parakeet_model_status not found").waitFor();
    await app.close();
  });
});

test("the two model downloads disable each other; finishing selects the engine", async () => {
  let finish: () => void = () => {};
  const { app } = await openHome({
    vocals: true,
    engine: "groq",
    extra: {
      download_whisper_model: () => new Promise<null>((resolve) => (finish = () => resolve(null))),
      download_parakeet_model: () => new Promise<null>(() => {}),
    },
  });
  const page = app.page;
  await page.getByRole("button", { name: "Download Whisper" }).click();
  await page.getByText("Downloading Whisper").waitFor();
  expect(await page.getByRole("button", { name: "Download Parakeet" }).isDisabled()).toBe(true);
  app.host.set({ get_whisper_model_status: installed(true) });
  finish();
  await page.getByRole("button", { name: "New clip project" }).and(page.locator(":not([disabled])")).waitFor();
  expect((await storedSettings(app)).transcription.engine).toBe("whisper");
  await app.close();

  // And the other way round.
  const second = await openHome({ vocals: true, extra: { download_parakeet_model: () => new Promise(() => {}) } });
  await second.app.page.getByRole("button", { name: "Download Parakeet" }).click();
  await second.app.page.getByText("Downloading Parakeet").waitFor();
  expect(await second.app.page.getByRole("button", { name: "Download Whisper" }).isDisabled()).toBe(true);
  await second.app.close();
});

describe("automatic engine choice", () => {
  test.each([
    { stored: "whisper", setup: { parakeet: true }, expected: "parakeet" },
    {
      stored: "parakeet",
      setup: { whisper: true, keys: { "speech.openrouter-api-key": "sk-or-1" } },
      expected: "whisper",
    },
    {
      stored: "openrouter",
      setup: { keys: { "speech.openrouter-api-key": "sk-or-1" }, parakeet: true },
      expected: "openrouter",
    },
    { stored: "groq", setup: { parakeet: true }, expected: "parakeet" },
  ])("stored $stored becomes $expected", async ({ stored, setup, expected }) => {
    const { app } = await openHome({ vocals: true, engine: stored, ...setup });
    await app.page.waitForFunction(
      ([k, e]) => JSON.parse(localStorage.getItem(k) ?? "{}").transcription?.engine === e,
      [SETTINGS, expected] as const,
    );
    if (stored === "groq") {
      // The cloud engine is dropped only after its key view was read again.
      const reads = app.host.callsOf("secure_credential_get").filter((c) => c.args.key === "speech.groq-api-key");
      expect(reads.length).toBeGreaterThanOrEqual(2);
    }
    await app.close();
  });

  test("a key saved in the checklist makes its provider the engine", async () => {
    const { app, keys } = await openHome({ vocals: true });
    await app.page.getByRole("button", { name: "OpenRouter", exact: true }).click();
    await app.page.getByLabel("OpenRouter API key").fill("  sk-or-v1-abcd9876  ");
    await app.page.getByLabel("OpenRouter API key").press("Enter");
    await app.page.getByText("No Trovel projects yet").waitFor();
    expect(keys["speech.openrouter-api-key"]).toBe("sk-or-v1-abcd9876");
    expect((await storedSettings(app)).transcription.engine).toBe("openrouter");
    await app.close();
  });
});

test("a key saved in the checklist shows in Settings as the active engine; its test without a network and its removal say so", async () => {
  const { app } = await openHome({ vocals: true });
  const page = app.page;
  await page.getByRole("button", { name: "OpenRouter", exact: true }).click();
  await page.getByLabel("OpenRouter API key").fill("sk-or-v1-abcd9876");
  await page.getByLabel("OpenRouter API key").press("Enter");
  await page.getByText("No Trovel projects yet").waitFor();
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.getByTestId("cloud-card-openrouter");
  await card.getByText("Status: Key configured (••••9876)").waitFor();
  await card.getByRole("button", { name: "Active" }).waitFor();
  expect(await card.getByRole("button", { name: "Active" }).isDisabled()).toBe(true);
  // No answer at all: the provider cannot be reached, in our words.
  await page.route("https://openrouter.ai/api/v1/models", (route) => route.abort("internetdisconnected"));
  await card.getByRole("button", { name: "Test key" }).click();
  await card.getByText("OpenRouter cannot be reached. Check the internet connection and try again.").waitFor();
  await card.getByRole("button", { name: "Remove key" }).click();
  await card.getByText("Status: No API key saved").waitFor();
  await card.getByText("Save a valid API key before using this provider.").waitFor();
  await app.close();
});

test("model-download progress: side files, backward steps and a larger file", async () => {
  const { app } = await openHome({
    vocals: true,
    projects: 1,
    extra: { download_parakeet_model: () => new Promise(() => {}) },
  });
  const page = app.page;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.getByTestId("model-card-Parakeet");
  await card.getByText("Not installed").waitFor();
  const file = (name: string) => `/home/u/.cache/halvex/models/nemo-parakeet-tdt/${name}`;
  const steps: [event: Record<string, unknown>, shown: string][] = [
    [{ path: file("encoder.onnx"), received: 0, total: 0, done: false }, "…"],
    [{ path: file("encoder.onnx"), received: 250, total: 1000, done: false }, "25%"],
    [{ path: file("encoder.onnx"), received: 100, total: 1000, done: false }, "25%"],
    [{ path: file("tokens.txt"), received: 80, total: 100, done: false }, "25%"],
    [{ path: "/elsewhere/whisper-large-v3-turbo-dml/x.onnx", received: 999, total: 1000 }, "25%"],
    [{ path: file("encoder.onnx"), received: 600, total: 1050, done: false }, "57%"],
    [{ path: file("decoder.onnx"), received: 300, total: 3000, done: false }, "10%"],
  ];
  for (const [event, shown] of steps) {
    await app.host.emit("model-download", event);
    await card.getByText(shown, { exact: true }).waitFor();
  }
  await card.getByText("Downloading", { exact: true }).waitFor();
  // The end of a download started elsewhere ends it here with a fresh status.
  app.host.set({ get_parakeet_model_status: installed(true) });
  const before = app.host.callsOf("get_parakeet_model_status").length;
  await app.host.emit("model-download", { path: file("decoder.onnx"), received: 3000, total: 3000, done: true });
  await card.getByText("Installed", { exact: true }).waitFor();
  expect(app.host.callsOf("get_parakeet_model_status").length).toBe(before + 1);
  await app.host.emit("model-download", {
    path: file("decoder.onnx"),
    error: "Model is missing required files after download",
  });
  await card.getByText("Model is missing required files after download").waitFor();
  await screenshot(page, "home-settings");
  await app.close();
});

test("settings: testing the stored key, removing the active provider's key, deleting models", async () => {
  const { app, keys } = await openHome({
    projects: 1,
    vocals: true,
    parakeet: true,
    whisper: true,
    engine: "groq",
    keys: { "speech.groq-api-key": "gsk_stored1234" },
    extra: { delete_whisper_model: null, delete_parakeet_model: null },
  });
  const page = app.page;
  const answers = [200, 401];
  const sent: string[] = [];
  await page.route("https://api.groq.com/openai/v1/models", (route) => {
    sent.push(route.request().headers().authorization);
    return route.fulfill({
      status: answers.shift() ?? 500,
      body: "{}",
      headers: { "Access-Control-Allow-Origin": "*" },
    });
  });
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const groq = page.getByTestId("cloud-card-groq");
  await groq.getByText("Status: Key configured (••••1234)").waitFor();
  for (const shown of ["API key is valid.", "API key validation failed."]) {
    await groq.getByRole("button", { name: "Test key" }).click();
    await groq.getByText(shown).waitFor();
  }
  expect(sent).toEqual(["Bearer gsk_stored1234", "Bearer gsk_stored1234"]);
  // With local engines installed, the automatic choice moves on from the
  // provider whose key is gone once its key view, fetched again, says so.
  await groq.getByRole("button", { name: "Remove key" }).click();
  await groq.getByText("Status: No API key saved").waitFor();
  expect(keys["speech.groq-api-key"]).toBeUndefined();
  await page.getByTestId("model-card-Parakeet").getByRole("button", { name: "Active" }).waitFor();

  // Whisper goes at once; Parakeet asks first.
  await page.getByTestId("model-card-Whisper Large v3 Turbo").getByRole("button", { name: "Delete" }).click();
  await app.host.waitForCall("delete_whisper_model");
  await page.getByTestId("model-card-Parakeet").getByRole("button", { name: "Delete" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Remove Parakeet from this device? Captions will need the ~671 MB download again.").waitFor();
  expect(app.host.callsOf("delete_parakeet_model")).toHaveLength(0);
  await dialog.getByRole("button", { name: "Delete" }).click();
  await app.host.waitForCall("delete_parakeet_model");
  await app.close();
});

test("removing the key of the only engine shows the warning under its card", async () => {
  const { app, keys } = await openHome({
    projects: 1,
    vocals: true,
    parakeet: false,
    whisper: false,
    engine: "groq",
    keys: { "speech.groq-api-key": "gsk_stored1234" },
  });
  const page = app.page;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const groq = page.getByTestId("cloud-card-groq");
  await groq.getByText("Status: Key configured (••••1234)").waitFor();
  await groq.getByRole("button", { name: "Remove key" }).click();
  await groq.getByText("Save a valid API key before using this provider.").waitFor();
  expect(keys["speech.groq-api-key"]).toBeUndefined();
  await app.close();
});

test("saving the default prompt stores an empty text; other settings are kept", async () => {
  const { app } = await openHome({ projects: 1, prompt: "Custom prompt", settings: { captions: { size: "large" } } });
  const page = app.page;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const editor = page.getByLabel("Fill metadata agent prompt");
  const save = page.getByRole("button", { name: "Save", exact: true });
  expect(await editor.inputValue()).toBe("Custom prompt");
  expect(await save.isDisabled()).toBe(true);
  await page.getByRole("button", { name: "Reset to default" }).click();
  const defaultPrompt = await editor.inputValue();
  expect(defaultPrompt).toMatch(/^Using the halvex MCP server[^]*\n\nBase every field on `transcriptTimestamped` only/);
  expect((await storedSettings(app)).publish.fillMetadataAgentPrompt).toBe("");
  const cases: [typed: string, stored: string][] = [
    ["  Another prompt \n", "Another prompt"],
    [`  ${defaultPrompt}\n `, ""],
  ];
  for (const [typed, stored] of cases) {
    await editor.fill(typed);
    await save.click();
    await page.waitForFunction(
      ([k, v]) => JSON.parse(localStorage.getItem(k) ?? "{}").publish?.fillMetadataAgentPrompt === v,
      [SETTINGS, stored] as const,
    );
  }
  expect(await editor.inputValue()).toBe(defaultPrompt);
  expect((await storedSettings(app)).captions).toEqual({ size: "large" });
  await app.close();
});

describe("MCP tab", () => {
  const catalog = {
    instructions: "not shown",
    sections: [
      {
        id: "clips",
        title: "Clipping",
        description: "Pick clips.",
        tools: [{ name: "list_projects", description: "Lists.", inputExample: { skip: 0 }, outputExample: null }],
      },
      {
        id: "publish",
        title: "Publishing",
        description: "Fill metadata.",
        tools: [{ name: "list_exports", description: "Exports.", inputExample: {}, outputExample: { total: 0 } }],
      },
    ],
  };
  const fail = (text: string) => () => {
    throw text;
  };
  test.each([
    {
      name: "stdio path known",
      path: "/opt/halvex/halvex-mcp",
      url: fail(
        "Local HTTP server is unavailable. Check whether another app is using the Trovel port, then restart Trovel.",
      ),
      server: { type: "stdio", command: "/opt/halvex/halvex-mcp", args: [] },
      warning: true,
    },
    {
      name: "only the HTTP address",
      path: fail("halvex-mcp not found"),
      url: "http://127.0.0.1:12742/mcp",
      server: { url: "http://127.0.0.1:12742/mcp" },
      warning: false,
    },
    {
      name: "neither",
      path: fail("halvex-mcp not found"),
      url: fail("down"),
      server: { type: "stdio", command: "halvex-mcp", args: [] },
      warning: true,
    },
  ])("$name", async ({ path, url, server: expected, warning }) => {
    const { app } = await openHome(
      {
        projects: 1,
        extra: { get_halvex_mcp_tools_catalog: catalog, get_halvex_mcp_path: path, get_halvex_mcp_http_url: url },
      },
      "/trovel?tab=mcp",
    );
    const snippet = app.page.getByTestId("mcp-snippet");
    await snippet.waitFor();
    expect(JSON.parse((await snippet.textContent())!)).toEqual({ mcpServers: { halvex: expected } });
    expect(await snippet.textContent()).toBe(JSON.stringify({ mcpServers: { halvex: expected } }, null, 2));
    expect(await app.page.getByText("Local HTTP server unavailable").count()).toBe(warning ? 1 : 0);
    expect(await app.page.getByText("Unavailable", { exact: true }).count()).toBe(
      typeof path === "string" && typeof url === "string"
        ? 0
        : typeof path === "string" || typeof url === "string"
          ? 1
          : 2,
    );
    // Only the first tool starts open; a missing example says so.
    await app.page.getByText("Clipping (1)").waitFor();
    await app.page.getByTestId("tool-list_projects").getByText("No example defined").waitFor();
    expect(await app.page.getByTestId("tool-list_exports").getByText("Example request").count()).toBe(0);
    await app.close();
  });
});
