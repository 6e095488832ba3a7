// The main job by keyboard alone, in headless Chromium with the stand-in
// host: a new project from the home page, a source from the file dialog, a
// range typed and confirmed, the native jobs played by the test, shorter
// clips, a clip picked, a word retyped, the clip-mode tabs moved with the
// arrows, a clip deleted through its confirmation, the captions drawer
// opened (captions turned off) and closed, and a render to its end. After each key the test looks
// at where the focus is and at what the page draws.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { exportFileCommands } from "./support/export-files";
import { startMediaServer, type MediaServer } from "./support/media-server";
import { nativeRenderStandIn } from "./support/native-render";
import { FOCUSED, makeKeyboardVideo, named, tabUntil, type Focused } from "./support/keyboard";
import { openApp, screenshot, startPageServer, type OpenApp } from "./support/page";
import type { StaticServer } from "./support/static-server";

let browser: Browser;
let server: StaticServer;
let media: MediaServer;
let dir = "";
let source = "";

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "halvex-keyboard-"));
  source = path.join(dir, "talk.mp4");
  makeKeyboardVideo(source);
  [browser, server, media] = await Promise.all([launchChromium(), startPageServer(), startMediaServer(dir)]);
}, 120_000);
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await media?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const installed = { installed: true, loaded: false, path: "/models/x", provider: "cpu", source: "cache" };
const words = Array.from({ length: 60 }, (_, i) => ({ text: `word${i}`, startTime: i * 0.5, endTime: i * 0.5 + 0.4 }));

function hostTable(page: () => Page) {
  const projects: Record<string, any>[] = [];
  const records = new Map<string, unknown>();
  const jobs: { command: string; args: any }[] = [];
  const files = new Map<string, Buffer>();
  const rows: Record<string, unknown>[] = [];
  const render = nativeRenderStandIn(page, (p) => path.join(dir, path.basename(p)), files);
  const key = (a: any) => `${a.namespace}/${a.key}`;
  const dataFile = (name: string) => path.join(dir, name);
  const commands = {
    local_project_list: ({ query }: any) => ({
      data: projects.slice((query.page - 1) * query.limit, query.page * query.limit),
      total: projects.length,
      page: query.page,
      limit: query.limit,
    }),
    local_project_get: ({ id }: any) => projects.find((p) => p.id === id) ?? null,
    local_project_put: ({ project }: any) => {
      const at = projects.findIndex((p) => p.id === project.id);
      if (at >= 0) projects[at] = project;
      else projects.unshift(project);
      return project;
    },
    local_record_get: (a: any) => records.get(key(a)) ?? null,
    local_record_put: (a: any) => (records.set(key(a), a.payload), a.payload),
    local_record_delete: (a: any) => void records.delete(key(a)),
    get_vocals_isolate_model_status: installed,
    get_parakeet_model_status: installed,
    get_whisper_model_status: installed,
    secure_credential_get: null,
    check_for_app_update: null,
    trovel_exports_purge_missing: { removedMissingOnDisk: 0, removedOrphanedProjects: 0 },
    // The system file dialog, answered with the source.
    "plugin:dialog|open": source,
    register_media_source: (a: any) => ({
      url: `${media.url}/${path.basename(a.path)}`,
      playbackUrl: `${media.url}/${path.basename(a.path)}`,
    }),
    snap_trovel_to_keyframe: (a: any) => Math.floor(a.startTime / 2) * 2,
    extract_trovel_segment_to_project_data: (a: any) => {
      const out = dataFile("clip-trimmed.mp4");
      execFileSync("ffmpeg", [
        ...["-loglevel", "error", "-y", "-ss", String(a.startTime), "-to", String(a.endTime)],
        ...["-i", a.filePath, "-c", "copy", out],
      ]);
      return out;
    },
    ensure_trovel_project_data_dir: null,
    write_trovel_project_data_file: (a: any) => void writeFileSync(dataFile(a.fileName), a.contents),
    read_trovel_project_data_file: (a: any) => {
      try {
        return readFileSync(dataFile(a.fileName), "utf8");
      } catch {
        throw "Project data file not found";
      }
    },
    get_trovel_project_data_file_path: (a: any) => dataFile(a.fileName),
    start_prepare_transcription_audio: (args: any) =>
      void jobs.push({ command: "start_prepare_transcription_audio", args }),
    start_parakeet_transcription: (args: any) => void jobs.push({ command: "start_parakeet_transcription", args }),
    start_trovel_winml_analysis: (args: any) => void jobs.push({ command: "start_trovel_winml_analysis", args }),
    ensure_trovel_project_exports_dir: null,
    ...exportFileCommands(files, (fileName) => path.join(dir, "exports", fileName)),
    ...render.commands,
    trovel_export_upsert: (a: { projectId: string; export: Record<string, unknown> }) => {
      rows.push({ ...a.export, projectId: a.projectId });
      return a.export;
    },
    trovel_exports_list: () => rows,
  };
  return { commands, projects, records, jobs, files, rows };
}

// Plays a native job the page started: waits for its start and sends its messages.
async function playJob(
  app: OpenApp,
  jobs: { command: string; args: any }[],
  command: string,
  messages: { type: string; payload: unknown }[],
) {
  const deadline = Date.now() + 30_000;
  let job;
  while (!(job = jobs.find((j) => j.command === command))) {
    if (Date.now() > deadline) throw new Error(`no ${command} job`);
    await new Promise((r) => setTimeout(r, 20));
  }
  await app.page.evaluate(
    ([sessionId, jobId, messages]) =>
      (messages as any[]).forEach((message, sequence) =>
        (window as any).__HALVEX_NATIVE_JOB_DISPATCH__({ sessionId, jobId, sequence, message }),
      ),
    [job.args.sessionId, job.args.jobId, messages] as const,
  );
}

const focused = (page: Page): Promise<Focused> => page.evaluate(FOCUSED);
const tabTo = (page: Page, what: string, wanted: (f: Focused) => boolean, shift = false) =>
  tabUntil(
    (back) => page.keyboard.press(back ? "Shift+Tab" : "Tab"),
    () => focused(page),
    what,
    wanted,
    shift,
  );

test("the main job by keyboard alone: new project, source, range, a clip picked, a word retyped, a clip deleted, the drawer, a render", async () => {
  // The render's stand-in sends its job messages to the page once it is open.
  const opened: { page?: Page } = {};
  const table = hostTable(() => opened.page!);
  const app = await openApp(browser, server, { path: "/trovel", commands: table.commands });
  const page = (opened.page = app.page);
  page.on("pageerror", (e) => console.error("[page]", e));
  const press = (key: string) => page.keyboard.press(key);
  try {
    // A new project: the dialog's name field has the focus.
    await page.getByRole("button", { name: "New clip project" }).waitFor();
    await expect.poll(() => page.getByRole("button", { name: "New clip project" }).isEnabled()).toBe(true);
    await tabTo(page, "New clip project", named("New clip project"));
    await press("Enter");
    await page.getByRole("dialog", { name: "New Trovel Project" }).waitFor();
    expect(await focused(page)).toMatchObject({ tag: "input", name: expect.stringMatching(/^Project name/) });
    await page.keyboard.type("Keyboard talk");
    await tabTo(page, "Create project", named("Create project"));
    await press("Enter");

    // The session: the source from the file dialog, then the range picker.
    await page.getByTestId("upload-zone").waitFor();
    await tabTo(page, "Choose video", named("Choose video"));
    await press("Enter");
    await page.getByTestId("range-picker").waitFor();
    await tabTo(page, "the range's end", (f) => f.tag === "input" && /^End/.test(f.name));
    await press("ControlOrMeta+a");
    await page.keyboard.type("30");
    await tabTo(page, "the range's confirm button", named(/^(Continue with this range|Confirm range)$/));
    await press("Enter");

    // The native jobs: the voice, the words, and an analysis that finds nobody.
    const vocals = path.join(dir, "vocals.wav");
    execFileSync("ffmpeg", [
      ...["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=30:r=16000", "-c:a", "pcm_s16le", vocals],
    ]);
    await playJob(app, table.jobs, "start_prepare_transcription_audio", [
      { type: "result", payload: { audioPath: vocals } },
    ]);
    await playJob(app, table.jobs, "start_parakeet_transcription", [
      { type: "result", payload: { segments: [], words } },
    ]);
    await playJob(app, table.jobs, "start_trovel_winml_analysis", [
      {
        type: "result",
        payload: { faceSampleCount: 0, subjectSampleCount: 0, sceneCutTimestamps: [], modelVersion: "test" },
      },
    ]);
    const cards = page.getByTestId("clip-list").locator("article[data-clip-index]");
    await expect.poll(() => cards.count(), { timeout: 30_000 }).toBe(1);

    // Shorter clips: two of 15 s.
    await tabTo(page, "the 15 s clip length", named("15s"));
    await press("Enter");
    await expect.poll(() => cards.count(), { timeout: 30_000 }).toBe(2);

    // The clip-mode tabs move with the arrows, Home and End, taking the focus along.
    await tabTo(page, "the chosen clip mode", (f) => f.role === "tab");
    expect(await focused(page)).toMatchObject({ role: "tab", name: "Auto-parts", selected: "true" });
    for (const [key, name] of [
      ["ArrowRight", "MCP"],
      ["ArrowRight", "Manual"],
      ["ArrowRight", "Auto-parts"],
      ["ArrowLeft", "Manual"],
      ["Home", "Auto-parts"],
      ["End", "Manual"],
      ["Home", "Auto-parts"],
    ]) {
      await press(key);
      expect(await focused(page), key).toMatchObject({ role: "tab", name, selected: "true" });
      expect(await page.getByRole("tab", { selected: true }).textContent()).toBe(name);
    }
    await expect.poll(() => cards.count()).toBe(2);

    // Pick the second clip.
    await tabTo(page, "the second clip", (f) => f.role === "button" && f.name.startsWith("Clip 2"));
    await press("Enter");
    await expect
      .poll(() => page.locator('[data-clip-index="1"] > [role="button"]').getAttribute("aria-pressed"))
      .toBe("true");
    expect((await focused(page)).clip).toBe("1");

    // Retype its first word: the arrows select it, Enter opens the editor.
    const transcript = (f: Focused) => f.role === "group" && f.name.startsWith("Transcript.");
    expect(await tabTo(page, "the second clip's transcript", transcript)).toMatchObject({ clip: "1" });
    const second = page.locator('[data-clip-index="1"]');
    const first = await second.locator("[data-word-index]").first().textContent();
    await press("ArrowRight");
    await expect.poll(() => second.locator("[data-selected]").allTextContents()).toEqual([first]);
    await press("Enter");
    expect(await focused(page)).toMatchObject({ tag: "input", clip: "1" });
    await page.keyboard.type("Hello");
    await press("Enter");
    expect(await focused(page)).toMatchObject({ role: "group", clip: "1" });
    await expect.poll(() => second.locator("[data-word-index]").first().textContent()).toBe("Hello");

    // Delete the first clip: its confirmation takes the focus, Escape closes
    // it and gives the focus back, Delete deletes, and the focus goes on to
    // the card that takes its place.
    await tabTo(page, "Delete clip 1", named("Delete clip 1"), true);
    await press("Enter");
    const confirm = page.getByRole("dialog", { name: "Delete clip 1?" });
    await confirm.waitFor();
    expect(await focused(page)).toMatchObject({ tag: "button", name: "Cancel", clip: "0" });
    await press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await focused(page)).toMatchObject({ name: "Delete clip 1" });
    expect(await cards.count()).toBe(2);
    await press("Enter");
    await confirm.waitFor();
    await tabTo(page, "the confirmation's Delete", (f) => f.name === "Delete" && f.clip === "0");
    await press("Enter");
    await expect.poll(() => cards.count()).toBe(1);
    expect(await focused(page)).toMatchObject({ role: "button", clip: "1" });
    expect(await cards.first().locator("[data-word-index]").first().textContent()).toBe("Hello");

    // The captions drawer opens, and closing it gives the focus back to its tab.
    await tabTo(page, "the captions drawer's tab", named("Captions"));
    await press("Enter");
    const drawer = page.getByRole("complementary", { name: "Captions" });
    await drawer.waitFor();
    // No captions: the render then sends no frame plan.
    await tabTo(page, "the captions preset None", (f) => f.name === "Disable captions" && f.inDrawer);
    await press("Enter");
    await expect
      .poll(() => drawer.getByRole("option", { name: "Disable captions" }).getAttribute("aria-selected"))
      .toBe("true");
    await tabTo(page, "the drawer's close button", named("Close captions settings"), true);
    await screenshot(page, "session-keyboard/drawer");
    await press("Enter");
    await drawer.waitFor({ state: "detached" });
    expect(await focused(page)).toMatchObject({ name: "Captions" });

    // Render: the queue, its Render button, and the render to its end.
    await tabTo(page, "Go to render queue", named("Go to render queue"), true);
    await press("Enter");
    await page.getByRole("region", { name: "Render queue" }).waitFor();
    await tabTo(page, "the Render button", named(/^Render 1 clip/));
    await press("Enter");
    await page.getByRole("heading", { name: "Render complete" }).waitFor({ timeout: 120_000 });
    // Every output of the remaining clip, and only of it.
    expect(table.rows.length).toBeGreaterThan(0);
    expect(new Set(table.rows.map((r) => r.clipIndex))).toEqual(new Set([1]));
    expect(table.files.size).toBe(table.rows.length);
    await screenshot(page, "session-keyboard/complete");
  } catch (e) {
    console.error("[session-keyboard] focus:", await focused(page).catch(() => null));
    console.error("[session-keyboard] page text:", await page.evaluate(() => document.body.innerText.slice(0, 1500)));
    throw e;
  } finally {
    await app.close();
  }
}, 180_000);
