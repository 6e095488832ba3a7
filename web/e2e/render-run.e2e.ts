// A render run through the real render adapter and render client in
// headless Chromium, against a stand-in of the native render: two clips in
// two formats become four jobs with their own windows and output sizes, four
// files finished under their export names and four export records, one
// after a failed first upsert.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { exportFileCommands } from "./support/export-files";
import { bundleFixture } from "./support/browserBundle";
import { makeTestVideo } from "./support/media";
import { nativeRenderStandIn } from "./support/native-render";
import { installStandInHost } from "./support/stand-in-host";
import { startStaticServer, type StaticServer } from "./support/static-server";

type Fixture = typeof import("./fixtures/renderRunPage");

let dir: string;
let server: StaticServer;
let browser: Browser;
let page: Page;
const files = new Map<string, Buffer>();
const native = nativeRenderStandIn(
  () => page,
  (p) => path.join(dir, path.basename(p)),
  files,
);
const upserts: Record<string, any>[] = [];
let upsertFailures = 1;
const PROJECT = "3f0c1d2e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "hx-render-run-"));
  // 4 s of 1280x720 at 30 frames/s, a key frame every second, no audio.
  makeTestVideo(path.join(dir, "source.mp4"), { width: 1280, height: 720, rate: 30, seconds: 4 });
  writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>render run</title>");
  server = await startStaticServer(dir);
  const bundle = await bundleFixture("renderRunPage.ts", "HxRun");
  browser = await launchChromium();
  page = await browser.newPage();
  const checkProject = (a: { projectId: string }) => {
    if (a.projectId !== PROJECT) throw new Error(`unexpected project ${a.projectId}`);
  };
  await installStandInHost(page, {
    commands: {
      ensure_trovel_project_exports_dir: checkProject,
      ...exportFileCommands(
        files,
        (fileName) => `/projects/${PROJECT}/data/exports/${fileName}`,
        (headers) => expect(decodeURIComponent(headers["x-trovel-project-id"])).toBe(PROJECT),
      ),
      ...native.commands,
      register_media_source: ({ path: p }: { path: string }) => ({ playbackUrl: `media://${p}` }),
      trovel_export_upsert: (a: { projectId: string; export: Record<string, unknown> }) => {
        checkProject(a);
        if (upsertFailures-- > 0) throw "database is locked";
        upserts.push(a.export);
        return { ...a.export, socialTitle: `Title ${a.export.clipIndex}` };
      },
    },
  });
  await page.goto(`${server.url}/index.html`);
  // The store's notices pull in modules that read the build mode.
  await page.addScriptTag({ content: 'var process = { env: { NODE_ENV: "production" } };\n' + bundle.script });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

const CLIPS = [
  { index: 0, startSec: 0, endSec: 1.5, signature: "sig-a" },
  { index: 1, startSec: 2, endSec: 3, signature: "sig-b" },
];
const FORMATS = [
  { id: "vertical-short", width: 720, height: 1280 },
  { id: "instagram", width: 720, height: 720 },
];

test("two clips in two formats: four files streamed to the exports folder, four records, the failed upsert kept pending and retried", async () => {
  const outcome = await page.evaluate(
    ([c, f, p]) => (window as unknown as { HxRun: Fixture }).HxRun.runFromPath("/media/source.mp4", p, c, f),
    [CLIPS, FORMATS.map((f) => f.id), PROJECT] as const,
  );
  expect(outcome.error).toBeNull();
  expect(outcome.result).toBe("completed");
  expect(Object.values(outcome.progress)).toEqual([1, 1, 1, 1]);
  expect(outcome.registrationErrors).toBe(1);
  expect(outcome.pendingAfterRun).toBe(1);
  expect(outcome.retried).toBe(1);
  expect(outcome.history.filter((e) => e.registrationPending)).toHaveLength(1);

  expect(files.size).toBe(4);
  expect([...files.keys()].some((n) => n.endsWith(".partial"))).toBe(false);
  expect(native.jobs).toHaveLength(4);
  expect(upserts).toHaveLength(4);
  expect(new Set(upserts.map((u) => u.id)).size).toBe(4);
  expect(new Set(upserts.map((u) => u.fileName)).size).toBe(4);

  for (const clip of CLIPS)
    for (const format of FORMATS) {
      const record = upserts.find((u) => u.clipIndex === clip.index && u.formatId === format.id)!;
      expect(record).toMatchObject({
        width: format.width,
        height: format.height,
        clipStartSec: clip.startSec,
        clipEndSec: clip.endSec,
        renderSignature: clip.signature,
        transcriptPlain: `clip ${clip.index}`,
      });
      expect(record.fileName).toMatch(new RegExp(`^talk-clip-0${clip.index + 1}-.*\\.mp4$`));
      expect(record.relativePath).toBe(`exports/${record.fileName}`);
      const bytes = files.get(record.fileName)!;
      expect(record.fileSize).toBe(bytes.byteLength);
      const entry = outcome.history.find((e) => e.id === record.id)!;
      expect(entry).toMatchObject({
        filePath: `/projects/${PROJECT}/data/exports/${record.fileName}`,
        fileSize: bytes.byteLength,
      });

      // The job of this output: its window of the source and its size,
      // draft quality at the 720p cap.
      const job = native.jobs.find((jb) => `${jb.args.partialFileName}` === `${record.fileName}.partial`)!;
      expect(job.args).toMatchObject({
        segments: [{ startSec: clip.startSec, endSec: clip.endSec }],
        width: format.width,
        height: format.height,
        cues: false,
      });
      expect(job.frameTimes).toHaveLength(Math.round((clip.endSec - clip.startSec) * 30));
    }
  const titled = outcome.history.filter((e) => !e.registrationPending);
  expect(titled.every((e) => e.socialTitle === `Title ${e.clipIndex}`)).toBe(true);
}, 120_000);
