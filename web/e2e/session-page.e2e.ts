// The session page with its screens mounted, in headless Chromium with the
// stand-in host: a project saved at the preview stage reopens on its clips,
// the preview plays the active clip with captions, and the render queue
// renders two clips in two formats into four files and four export records,
// which the export history then lists; the active clip goes to the web
// editor through the "Opening Studio" hand-off.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { exportFileCommands } from "./support/export-files";
import { makeTestVideo } from "./support/media";
import { nativeRenderStandIn } from "./support/native-render";
import { startMediaServer, type MediaServer } from "./support/media-server";
import { openApp, screenshot, startPageServer } from "./support/page";
import { sourceMedia } from "./support/projectSeed";
import type { StaticServer } from "./support/static-server";

let browser: Browser;
let server: StaticServer;
let media: MediaServer;
let dir = "";
// The page the stand-in render sends its job messages to.
let renderPage: Page | undefined;

const RANGE = 8;

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "halvex-session-page-"));
  // The range video: 8 s of 640x360 at 30 frames/s, a key frame every second.
  makeTestVideo(path.join(dir, "clip-trimmed.mp4"), { width: 640, height: 360, rate: 30, seconds: RANGE });
  execFileSync("cp", [path.join(dir, "clip-trimmed.mp4"), path.join(dir, "source.mp4")]);
  [browser, server, media] = await Promise.all([launchChromium(), startPageServer(), startMediaServer(dir)]);
}, 120_000);
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await media?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const PROJECT = "7a1e2c3d-4b5f-4a6b-9c7d-8e9f0a1b2c3d";
const words = Array.from({ length: 16 }, (_, i) => ({ text: `word${i}`, startTime: i * 0.5, endTime: i * 0.5 + 0.4 }));
const stepsDone = ["confirm_range", "transcribe", "analyze_faces", "analyze_subjects", "preview_ready"].map(
  (stepKey) => ({
    projectId: PROJECT,
    stepKey,
    status: "completed",
    runId: "r1",
    updatedAt: "2026-12-01T09:00:00.000Z",
  }),
);

function hostTable() {
  const records = new Map<string, unknown>([
    [
      "project-state/" + PROJECT,
      sourceMedia("talk.mp4", path.join(dir, "source.mp4"), { duration: RANGE, width: 640, height: 360 }),
    ],
    [`trovel-range-words/${PROJECT}`, words.map((w) => ({ text: w.text, start: w.startTime, end: w.endTime }))],
    [
      `trovel-clips/${PROJECT}:auto-parts`,
      [
        {
          index: 0,
          startSec: 0,
          endSec: 4,
          segments: [{ orderIndex: 0, startSec: 0, endSec: 4, wordStartIdx: 0, wordEndIdx: 7 }],
        },
        {
          index: 1,
          startSec: 4,
          endSec: 8,
          segments: [{ orderIndex: 0, startSec: 4, endSec: 8, wordStartIdx: 8, wordEndIdx: 15 }],
        },
      ],
    ],
    [
      `trovel-clips/${PROJECT}:manual`,
      [
        {
          index: 0,
          startSec: 0.5,
          endSec: 2.4,
          segments: [{ orderIndex: 0, startSec: 0.5, endSec: 2.4, wordStartIdx: 1, wordEndIdx: 4 }],
        },
        {
          index: 1,
          startSec: 4,
          endSec: 5.9,
          segments: [{ orderIndex: 0, startSec: 4, endSec: 5.9, wordStartIdx: 8, wordEndIdx: 11 }],
        },
      ],
    ],
    [`trovel-pipeline-steps/${PROJECT}`, stepsDone],
    [`trovel-render-queue/${PROJECT}`, { "0": ["vertical-short", "youtube"], "1": ["vertical-short", "youtube"] }],
  ]);
  const project = {
    id: PROJECT,
    name: "Talk",
    projectType: "trovel",
    metadata: {
      version: 1,
      stage: "preview",
      sourceMediaFileId: "m1",
      clipStart: 0,
      clipEnd: RANGE,
      transcribedClipStart: 0,
      transcribedClipEnd: RANGE,
      clipSourceMode: "manual",
    },
  };
  const files = new Map<string, Buffer>();
  const render = nativeRenderStandIn(
    () => renderPage!,
    (p) => path.join(dir, path.basename(p)),
    files,
  );
  let releaseStaging = () => {};
  const staging = new Promise<void>((r) => (releaseStaging = r));
  const rows: Record<string, unknown>[] = [];
  const key = (a: any) => `${a.namespace}/${a.key}`;
  const commands = {
    local_project_get: () => project,
    local_project_put: (a: any) => Object.assign(project, a.project),
    local_record_get: (a: any) => records.get(key(a)) ?? null,
    local_record_put: (a: any) => (records.set(key(a), a.payload), a.payload),
    local_record_delete: (a: any) => void records.delete(key(a)),
    secure_credential_get: null,
    register_media_source: (a: any) => ({
      url: `${media.url}/${path.basename(a.path)}`,
      playbackUrl: `${media.url}/${path.basename(a.path)}`,
    }),
    ensure_trovel_project_data_dir: null,
    get_trovel_project_data_file_path: (a: any) => path.join(dir, a.fileName),
    read_trovel_project_data_file: (a: any) => {
      if (a.fileName !== "trim_metadata.json") throw "Project data file not found";
      return JSON.stringify({ clipStart: 0, clipEnd: RANGE });
    },
    write_trovel_project_data_file: null,
    start_trovel_winml_analysis: null,
    ensure_trovel_project_exports_dir: null,
    ...exportFileCommands(files, (fileName) => path.join(dir, "exports", fileName)),
    ...render.commands,
    trovel_export_upsert: (a: { projectId: string; export: Record<string, unknown> }) => {
      expect(a.projectId).toBe(PROJECT);
      rows.push({ ...a.export, projectId: PROJECT });
      return a.export;
    },
    trovel_exports_list: () => rows,
    extract_trovel_studio_clip: (a: any) => ({
      fileName: "studio-clip.mp4",
      offsetSec: a.startSec - 0.5,
      durationSec: a.endSec - a.startSec + 1,
    }),
    extract_trovel_studio_thumbnails: {
      indexFileName: "thumbs.json",
      packFileName: "thumbs.bin",
      intervalSec: 0.5,
      height: 90,
      count: 4,
    },
    stage_trovel_studio_import: async () => (await staging, { projectDataDir: path.join(dir, "data") }),
    get_halvex_local_http_port: 43210,
    trovel_exports_purge_missing: { removedMissingOnDisk: 0, removedOrphanedProjects: 0 },
  };
  return { commands, records, files, rows, releaseStaging };
}

test("a saved session reopens on its clips, the preview plays with captions, and the queue renders two clips in two formats into the export history", async () => {
  const table = hostTable();
  const app = await openApp(browser, server, { path: `/trovel/${PROJECT}`, commands: table.commands });
  const { page } = app;
  renderPage = page;
  page.on("pageerror", (e) => console.error("[page]", e));
  try {
    // The face analysis of the range runs again on opening; it finds nobody.
    const answered = new Set<string>();
    const answerAnalysis = async () => {
      answered.add(await answerNoFaces(app, (a) => !answered.has(a.jobId)));
    };
    await answerAnalysis();
    await expect.poll(() => page.getByTestId("clip-list").locator("li").count(), { timeout: 30_000 }).toBe(2);
    const primary = page.locator('canvas[data-primary="true"]');
    await primary.waitFor();

    // The preview plays the active clip (1.9 s) to its end and stops there.
    await page.getByRole("button", { name: "Play" }).click();
    await page.getByRole("button", { name: "Pause" }).waitFor();
    const position = () =>
      page.evaluate(
        () => (document.querySelector('input[aria-label="Clip position"]') as HTMLInputElement).valueAsNumber,
      );
    await expect.poll(position, { timeout: 15_000 }).toBeGreaterThan(1.5);
    await page.getByRole("button", { name: "Play" }).waitFor({ timeout: 15_000 });
    await screenshot(page, "session-page/preview");

    // The Studio hand-off of the active clip: the dialog follows its phases;
    // the staged manifest is rebased onto the studio clip cut around it.
    await page.evaluate(
      () =>
        ((window as any).__HALVEX_SHELL__.opener = {
          openUrl: async (u: string) => void ((window as any).__opened = u),
        }),
    );
    await page.getByRole("button", { name: "Open in Studio" }).click();
    const dialog = page.getByRole("dialog", { name: "Opening Studio" });
    await dialog.getByText("Staging import…").waitFor();
    expect(Number(await dialog.getByRole("progressbar", { name: "Progress" }).getAttribute("aria-valuenow"))).toBe(85);
    // The frame's dialog, busy: blurred backdrop, the card's gradient and
    // radius, and no way to close it.
    expect(
      await dialog.evaluate((paper) => ({
        blur: getComputedStyle(document.querySelector(".MuiBackdrop-root")!).backdropFilter,
        radius: getComputedStyle(paper).borderRadius,
        image: getComputedStyle(paper).backgroundImage,
        busy: paper.getAttribute("aria-busy"),
        closable: !!paper.querySelector('button[aria-label="Close"]'),
      })),
    ).toEqual({
      blur: "blur(12px)",
      radius: "16px",
      image: "linear-gradient(145deg, rgb(22, 27, 34), rgb(13, 17, 23))",
      busy: "true",
      closable: false,
    });
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible()).toBe(true);
    await screenshot(page, "session-page/opening-studio");
    table.releaseStaging();
    await page.getByText("Import starts automatically while Halvex is running.").waitFor();
    await dialog.waitFor({ state: "detached" });
    const staged = app.host.callsOf("stage_trovel_studio_import")[0].args;
    const manifest = JSON.parse(staged.manifestContents);
    expect(manifest).toMatchObject({
      version: 2,
      sourceVideoFileName: "studio-clip.mp4",
      manifestFileName: staged.manifestFileName,
      thumbnails: { count: 4 },
    });
    // The cut starts 0.5 s before the clip: the clip starts at 0.5 s in it.
    expect(manifest.segments).toHaveLength(1);
    expect(manifest.segments[0].startSec).toBeCloseTo(0.5, 6);
    expect(manifest.segments[0].endSec - manifest.segments[0].startSec).toBeCloseTo(manifest.totalDurationSec, 6);
    const opened = new URL(await page.evaluate(() => (window as any).__opened as string));
    expect(opened.origin + opened.pathname).toBe("https://studio.example/from-trovel");
    expect(Object.fromEntries(opened.searchParams)).toMatchObject({
      trovelImport: "1",
      manifest: staged.manifestFileName,
      videoHint: "studio-clip.mp4",
      projectId: PROJECT,
      trovelPort: "43210",
    });

    // The queue: the stored choice of two formats per clip.
    await page.getByRole("button", { name: "Go to render queue" }).click();
    const render = page.getByRole("button", { name: /^Render 2 clips • 4 outputs/ });
    await render.waitFor();
    // Each row's thumbnails: the 9:16 one and the small 16:9 one.
    await expect.poll(() => page.locator('canvas[data-thumb][data-drawn="true"]').count(), { timeout: 15_000 }).toBe(4);
    await screenshot(page, "session-page/queue");
    await page.getByRole("radio", { name: "Draft" }).click();
    await page.getByRole("radio", { name: "720p" }).click();
    await render.click();
    await page.getByRole("heading", { name: "Render complete" }).waitFor({ timeout: 120_000 });
    await screenshot(page, "session-page/complete");
    expect(table.files.size).toBe(4);
    expect(table.rows).toHaveLength(4);
    expect(table.rows.map((r) => `${r.clipIndex}:${r.formatId}`).sort()).toEqual([
      "0:vertical-short",
      "0:youtube",
      "1:vertical-short",
      "1:youtube",
    ]);
    for (const r of table.rows) expect(r.fileSize).toBe(table.files.get(r.fileName as string)!.byteLength);
    expect(await page.getByText("4 files from talk.mp4, saved to your project exports folder.").count()).toBe(1);
    expect(table.records.get(`trovel-render-queue/${PROJECT}`)).toEqual({
      "0": ["vertical-short", "youtube"],
      "1": ["vertical-short", "youtube"],
    });

    // The export history, read back from the export records.
    for (const [name, bytes] of table.files) {
      const file = path.join(dir, "exports", name);
      execFileSync("mkdir", ["-p", path.dirname(file)]);
      writeFileSync(file, bytes);
    }
    await page.goto(`${server.url}/trovel/${PROJECT}/render`);
    await answerAnalysis();
    await page.getByRole("button", { name: "Your exports (4)" }).click({ timeout: 30_000 });
    await page.getByRole("heading", { name: "Exports" }).waitFor();
    await expect.poll(() => page.locator("[data-export-id]").count()).toBe(4);
    expect(await page.getByText("4 files from talk.mp4, saved to your project exports folder.").count()).toBe(1);
    await screenshot(page, "session-page/exports");
  } catch (e) {
    console.error("[session-page] page text:", await page.evaluate(() => document.body.innerText.slice(0, 1500)));
    console.error("[session-page] host calls:", app.host.calls.map((c) => c.command).join(" "));
    throw e;
  } finally {
    await app.close();
  }
}, 180_000);

// Answers the face analysis that runs again on opening (the first start that
// `which` accepts): it finds nobody. Gives back the job's id.
async function answerNoFaces(
  app: Awaited<ReturnType<typeof openApp>>,
  which?: (args: any) => boolean,
): Promise<string> {
  const job = await app.host.waitForCall("start_trovel_winml_analysis", which, 30_000);
  await app.page.evaluate(
    ([sessionId, jobId]) => {
      const message = {
        type: "result",
        payload: { faceSampleCount: 0, subjectSampleCount: 0, sceneCutTimestamps: [], modelVersion: "test" },
      };
      (window as any).__HALVEX_NATIVE_JOB_DISPATCH__({ sessionId, jobId, sequence: 0, message });
    },
    [job.args.sessionId, job.args.jobId] as const,
  );
  return job.args.jobId;
}

// Opens the saved session (in manual mode, two manual clips) in the theme
// `mode` and runs `steps` on it.
async function onSession(
  mode: string,
  table: ReturnType<typeof hostTable>,
  steps: (app: Awaited<ReturnType<typeof openApp>>) => Promise<void>,
) {
  const app = await openApp(browser, server, {
    path: `/trovel/${PROJECT}`,
    commands: table.commands,
    localStorage: { "trovel-theme": mode },
  });
  app.page.on("pageerror", (e) => console.error("[page]", e));
  try {
    await answerNoFaces(app);
    await steps(app);
  } catch (e) {
    console.error("[session-page] page text:", await app.page.evaluate(() => document.body.innerText.slice(0, 1500)));
    throw e;
  } finally {
    await app.close();
  }
}

test.each([["dark"], ["light"]])("the manual section with clips and without (%s)", async (mode) => {
  await onSession(mode, hostTable(), async ({ page }) => {
    const section = page.getByRole("region", { name: "Manual clips" });
    await expect.poll(() => section.getByTestId("clip-list").locator("li").count(), { timeout: 30_000 }).toBe(2);

    // With clips: an edit action per clip, and below the list an "Add
    // clip" button as wide as the list.
    expect(await section.getByRole("button", { name: /^Edit clip \d$/ }).count()).toBe(2);
    const list = await section.getByTestId("clip-list-panel").locator(".hx-clip-list").boundingBox();
    const add = section.getByRole("button", { name: "Add clip", exact: true });
    const button = await add.boundingBox();
    expect(button!.y).toBeGreaterThanOrEqual(list!.y + list!.height);
    expect(Math.abs(button!.width - list!.width)).toBeLessThan(1);
    expect(Math.abs(button!.x - list!.x)).toBeLessThan(1);
    expect(await add.isEnabled()).toBe(true);
    await screenshot(page, `session-page/manual-clips-${mode}`);

    // Opening the editor pauses the preview; editing a clip starts on its words.
    const preview = page.getByTestId("preview").locator("video");
    await page.getByTestId("preview").getByRole("button", { name: "Play" }).click();
    await expect.poll(() => preview.evaluate((v: HTMLVideoElement) => v.paused)).toBe(false);
    await section.getByRole("button", { name: "Edit clip 1", exact: true }).click();
    const editor = page.getByRole("dialog", { name: "Manual clip selection" });
    await editor.waitFor();
    expect(await preview.evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
    expect(await editor.locator("[data-selected]").allTextContents()).toEqual(["word1", "word2", "word3", "word4"]);
    await editor.getByRole("button", { name: "Cancel" }).click();
    await editor.waitFor({ state: "detached" });

    // Without clips: the two texts and the button.
    for (const n of [1, 2]) {
      await section.getByRole("button", { name: `Delete clip ${n}`, exact: true }).click();
      await page.getByRole("button", { name: "Delete", exact: true }).click();
    }
    await section.getByText("No manual clips yet", { exact: true }).waitFor();
    expect(
      await section.getByText("Pick a start word and an end word to add a clip from the transcript.").count(),
    ).toBe(1);
    expect(await add.isEnabled()).toBe(true);
    await screenshot(page, `session-page/manual-clips-empty-${mode}`);
  });
});

test.each([["dark"], ["light"]])(
  "the clip length control: presets, a custom length rounded and clamped, reset, disabled while cutting (%s)",
  async (mode) => {
    const table = hostTable();
    // The auto-parts write of a new clip length waits while `hold` is set.
    let hold: Promise<void> | null = null;
    let held = false;
    const put = table.commands.local_record_put;
    (table.commands as Record<string, unknown>).local_record_put = async (a: any) => {
      if (String(a.key).endsWith(":auto-parts") && hold) {
        held = true;
        await hold;
      }
      return put(a);
    };
    await onSession(mode, table, async (app) => {
      const { page } = app;
      await page.getByRole("region", { name: "Manual clips" }).getByTestId("clip-list").waitFor({ timeout: 30_000 });
      // The clip length control over the auto-parts list.
      await page.getByRole("tab", { name: "Auto-parts" }).click();
      const control = page.getByRole("group", { name: "Clip length" });
      await control.waitFor();
      const buttons = control.getByRole("button");
      expect(await buttons.allInnerTexts()).toEqual(["15s", "30s", "45s", "1m", "Custom", ""]);
      expect(await control.getByRole("button", { name: "Reset clips" }).count()).toBe(1);
      expect(await control.getByRole("button", { pressed: true }).allInnerTexts()).toEqual(["1m"]);
      await screenshot(page, `session-page/clip-length-${mode}`);

      const stored = () =>
        (table.records.get(`trovel-clips/${PROJECT}:auto-parts`) ?? []) as { startSec: number; endSec: number }[];
      const savedLength = () =>
        app.host.callsOf("local_project_put").at(-1)?.args.project.metadata.autoPartsSegmentLengthSec;
      const custom = async (typed: string, applied: number, label: string, whileSaving?: () => Promise<void>) => {
        await control
          .getByRole("button", { name: /^(Custom|\d+s|1m)$/ })
          .last()
          .click();
        const dialog = page.getByRole("dialog", { name: "Custom clip length" });
        await dialog.waitFor();
        const field = dialog.getByRole("spinbutton", { name: "Clip length in seconds" });
        await field.fill(typed);
        if (typed === "2") {
          // The dialog's texts and the field's and slider's range.
          expect(
            await dialog
              .getByText("Set how long each auto-part clip should be. Shorter values create more clips.")
              .count(),
          ).toBe(1);
          for (const text of ["5s", "180s", "seconds"])
            expect(await dialog.getByText(text, { exact: true }).count()).toBe(1);
          expect(await field.evaluate((f: HTMLInputElement) => [f.min, f.max, f.step])).toEqual(["5", "180", "1"]);
          const slider = dialog.getByRole("slider", { name: "Clip length" });
          expect(await slider.evaluate((s: HTMLInputElement) => [s.min, s.max, s.step, s.value])).toEqual([
            "5",
            "180",
            "1",
            "5",
          ]);
          await screenshot(page, `session-page/custom-clip-length-${mode}`);
        }
        table.records.delete(`trovel-clips/${PROJECT}:auto-parts`);
        await dialog.getByRole("button", { name: "Apply" }).click();
        await dialog.waitFor({ state: "detached" });
        await whileSaving?.();
        await expect.poll(savedLength).toBe(applied);
        await control.getByRole("button", { name: label, exact: true, pressed: true }).waitFor();
        // The clips were cut anew and saved (8 s lies within one part's
        // limits for each of these lengths).
        expect(stored().map((c) => [c.startSec, c.endSec])).toEqual([[0, RANGE]]);
      };

      // 2 becomes 5; the whole control is disabled until the new clips are saved.
      let release = () => {};
      hold = new Promise<void>((r) => (release = r));
      await custom("2", 5, "5s", async () => {
        await expect.poll(() => held).toBe(true);
        await expect
          .poll(() => buttons.evaluateAll((bs) => bs.map((b) => (b as HTMLButtonElement).disabled)))
          .toEqual(Array(6).fill(true));
        hold = null;
        release();
      });
      expect(await buttons.evaluateAll((bs) => bs.every((b) => !(b as HTMLButtonElement).disabled))).toBe(true);
      await custom("500", 180, "180s");
      await custom("37.6", 38, "38s");

      // A preset; then "Reset clips" cuts again at the same length.
      await control.getByRole("button", { name: "30s", exact: true }).click();
      await expect.poll(savedLength).toBe(30);
      const puts = () => app.host.callsOf("local_record_put").filter((c) => c.args.key.endsWith(":auto-parts")).length;
      const before = puts();
      await control.getByRole("button", { name: "Reset clips" }).click();
      await expect.poll(puts).toBe(before + 1);
      await expect
        .poll(() => page.getByTestId("stage-message").last().textContent())
        .toBe("Review 1 clip, then render");
    });
  },
  60_000,
);
