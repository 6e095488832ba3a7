// The page's side of a render in Chromium: the render client, through the
// page's real host and native job clients, against a stand-in of the
// program's native render. What the page sends is checked: the output's
// parameters, one cue per frame the native side takes, the panels of the
// layout, the caption overlay (each picture sent once, then "same", and
// every one matching the captions drawn at its time), the lookahead, and an
// abort.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { exportFileCommands } from "./support/export-files";
import { makeTestVideo } from "./support/media";
import { nativeRenderStandIn, outputTime, resolvedCues, type StandInJob } from "./support/native-render";
import { installStandInHost, type StandInHost } from "./support/stand-in-host";
import { startStaticServer, type StaticServer } from "./support/static-server";
import type { RenderSchema } from "../src/reframe/framing";

type Fixture = typeof import("./fixtures/renderPage");
const PROJECT = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";

let dir: string;
let server: StaticServer;
let browser: Browser;
let page: Page;
let host: StandInHost;
const files = new Map<string, Buffer>();
const native = nativeRenderStandIn(
  () => page,
  (p) => path.join(dir, path.basename(p)),
  files,
);

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "hx-render-"));
  // 7 s of 1920x1080 at 30 frames/s.
  makeTestVideo(path.join(dir, "source.mp4"), { width: 1920, height: 1080, rate: 30, seconds: 7 });
  writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>render</title>");
  server = await startStaticServer(dir);
  const bundle = await bundleFixture("renderPage.ts", "HxRender");
  browser = await launchChromium();
  page = await browser.newPage();
  host = await installStandInHost(page, {
    commands: {
      ensure_trovel_project_exports_dir: null,
      ...exportFileCommands(files, (name) => `/projects/${PROJECT}/data/exports/${name}`),
      ...native.commands,
    },
  });
  await page.goto(`${server.url}/index.html`);
  await page.addScriptTag({ content: 'var process = { env: { NODE_ENV: "production" } };\n' + bundle.script });
  await page.addStyleTag({ content: bundle.styles });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
// A layout that jumps at a cut at 1 s and splits in two from 5.5 s.
const ANALYSIS: RenderSchema = {
  renderSchemaVersion: 1,
  clipStart: 0,
  clipEnd: 7,
  layoutTracks: {
    "9-16": {
      targetAspectRatio: 9 / 16,
      samples: [
        { t: 0, mode: "single-crop", viewports: [box(0.1, 0, 0.3, 1)] },
        { t: 1, mode: "single-crop", viewports: [box(0.6, 0, 0.3, 1)], cut: true },
        { t: 5.5, mode: "split", viewports: [box(0, 0, 0.5, 0.5), box(0.5, 0.5, 0.5, 0.5)], cut: true },
      ],
    },
  },
};
const SEGMENTS = [
  { startSec: 0, endSec: 2 },
  { startSec: 5, endSec: 6 },
];

const renderIn = (c: Parameters<Fixture["render"]>[2]) =>
  page.evaluate(([p, c]) => (window as unknown as { HxRender: Fixture }).HxRender.render("/media/source.mp4", p, c), [
    PROJECT,
    c,
  ] as const);

describe("a render of two segments with captions and a layout", () => {
  const c = {
    formatId: "vertical-short",
    segments: SEGMENTS,
    captions: true,
    presetId: "simple-one-word",
    analysis: ANALYSIS,
  };
  let job: StandInJob;
  let result: Awaited<ReturnType<Fixture["render"]>>;
  beforeAll(async () => {
    result = await renderIn(c);
    job = native.jobs.at(-1)!;
    await job.ended;
  });

  test("the job gets the output's parameters and the file is finished under its export name", () => {
    expect(result.error).toBeNull();
    expect(job.args).toMatchObject({
      filePath: "/media/source.mp4",
      projectId: PROJECT,
      partialFileName: `${result.fileName}.partial`,
      segments: SEGMENTS,
      width: 1080,
      height: 1920,
      bitrate: 6_000_000,
      keyframeIntervalSec: 2,
      muteAudio: false,
      cues: true,
    });
    expect(files.has(result.fileName)).toBe(true);
    expect(files.has(`${result.fileName}.partial`)).toBe(false);
    expect(result.fileSize).toBe(files.get(result.fileName)!.byteLength);
    expect(result.progress.at(-1)).toBe(1);
    expect(result.diagnostics).toMatchObject({ frames: 90, cues: 90 });
    expect(host.callsOf("probe_trovel_render_source")[0].args).toEqual({
      filePath: "/media/source.mp4",
      segments: SEGMENTS,
    });
  });

  test("one cue per frame the native side takes, none too early: at most 2 s of output ahead of its progress", () => {
    const cues = job.pushes.flatMap((p) => p.cues);
    expect(cues.map((q) => q.t)).toEqual(job.frameTimes);
    expect(job.frameTimes).toHaveLength(90);
    expect(job.pushes.at(-1)!.end).toBe(true);
    expect(job.pushes.length).toBeGreaterThan(2);
    for (const p of job.pushes) {
      const last = outputTime(SEGMENTS, p.cues.at(-1)!.t);
      expect(last, `a push ending at ${p.cues.at(-1)!.t} s`).toBeLessThanOrEqual(p.reportedOutputSec + 2 + 1 / 30);
    }
    // The job never waited for the page past its first frame.
    expect(job.waited).toBeLessThanOrEqual(1);
  });

  test("panels: the planned window before and after the cut, two stacked halves in the split", () => {
    const cues = job.pushes.flatMap((p) => p.cues);
    const at = (t: number) => cues.find((q) => Math.abs(q.t - t) < 1e-3)!;
    for (const [t, x] of [
      [0.5, 0.1],
      [1.5, 0.6],
    ] as const) {
      const [p] = at(t).panels;
      expect(at(t).panels).toHaveLength(1);
      expect(p).toMatchObject({ dx: 0, dy: 0, dw: 1080, dh: 1920 });
      // The viewport (30 % of the width) trimmed to 9:16 about its middle.
      expect(p.sx + p.sw / 2).toBeCloseTo(x + 0.15, 3);
      expect((p.sw * 1920) / (p.sh * 1080)).toBeCloseTo(9 / 16, 3);
    }
    expect(at(5.6).panels).toEqual([
      { sx: 0, sy: 0, sw: 0.5, sh: 0.5, dx: 0, dy: 0, dw: 1080, dh: 960 },
      { sx: 0.5, sy: 0.5, sw: 0.5, sh: 0.5, dx: 0, dy: 960, dw: 1080, dh: 960 },
    ]);
  });

  test('overlays: each word\'s picture sent once, then "same", each matching the captions drawn at its time', async () => {
    const cues = resolvedCues(job);
    const sent = cues.filter((q) => q.overlay && !q.repeated).length;
    // 3 s of words of 0.3 s: ten pictures; the other frames repeat one.
    expect(sent).toBe(10);
    expect(cues.filter((q) => q.repeated)).toHaveLength(80);
    // Every frame's overlay, repeated or not, is the captions of its own time.
    const shown = (t: number) => (t < 2 ? t : Math.max(t, 5));
    const pictures: Buffer[] = [];
    const frames = cues.map((q) => {
      let picture: number | null = null;
      if (q.picture) {
        picture = pictures.indexOf(q.picture);
        if (picture < 0) picture = pictures.push(q.picture) - 1;
      }
      const o = q.overlay && q.overlay !== "same" ? q.overlay : { top: 0, rows: 0 };
      return { t: shown(q.t), top: o.top, rows: o.rows, picture };
    });
    expect(pictures).toHaveLength(10);
    const diffs = await page.evaluate(
      ([c, p, f]) => (window as unknown as { HxRender: Fixture }).HxRender.overlayDiffs(c, p, f),
      [c, pictures.map((b) => b.toString("base64")), frames] as const,
    );
    for (const d of diffs) {
      expect(d.drawn, `caption pixels at ${d.t}`).toBeGreaterThan(500);
      expect(d.outside, `caption pixels outside the overlay's rows at ${d.t}`).toBe(0);
      expect(d.diff, `largest difference from the captions at ${d.t}`).toBeLessThanOrEqual(2);
    }
    // The band is a few rows of the frame, not all of it.
    const first = cues[0].overlay as { rows: number };
    expect(first.rows).toBeLessThan(1920 / 2);
  });
});

test("without captions, branding or a layout the native side crops the centre and gets no cue", async () => {
  const r = await renderIn({ formatId: "instagram", segments: [{ startSec: 1, endSec: 2 }], captions: false });
  const job = native.jobs.at(-1)!;
  await job.ended;
  expect(r.error).toBeNull();
  expect(job.args).toMatchObject({ cues: false, width: 1080, height: 1080 });
  expect(job.pushes).toHaveLength(0);
});

test("an abort cancels the job, fails with the abort error and removes the partial file", async () => {
  const r = await renderIn({
    formatId: "vertical-short",
    segments: [{ startSec: 0, endSec: 6 }],
    captions: false,
    analysis: ANALYSIS,
    abortAtRatio: 0.2,
  });
  const job = native.jobs.at(-1)!;
  await job.ended;
  expect(r.error).toBe("AbortError: Conversion aborted");
  expect(job.cancelled).toBe(true);
  expect(host.callsOf("cancel_trovel_native_job").at(-1)!.args).toMatchObject({ jobId: job.args.jobId });
  expect(host.callsOf("remove_trovel_export_file").at(-1)!.args).toMatchObject({ fileName: `${r.fileName}.partial` });
  expect(files.has(`${r.fileName}.partial`)).toBe(false);
});
