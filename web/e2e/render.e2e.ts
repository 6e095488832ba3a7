import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { makeTestVideo } from "./support/media";
import { startStaticServer, type StaticServer } from "./support/static-server";
import {
  comparePicture,
  makePictureSource,
  PICTURE_CASES,
  pictureFailures,
  pictureCase,
  summary,
} from "./support/picture";

type Fixture = typeof import("./fixtures/renderPage");

let dir: string;
let server: StaticServer;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "hx-render-"));
  // 6 s of 1920x1080 at 30 frames/s, a key frame every second, no audio.
  makeTestVideo(path.join(dir, "source.mp4"), { width: 1920, height: 1080, rate: 30, seconds: 6 });
  makePictureSource(path.join(dir, "moving.mp4"));
  writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>render</title>");
  server = await startStaticServer(dir);
  const bundle = await bundleFixture("renderPage.ts", "HxRender");
  browser = await launchChromium();
  page = await browser.newPage();
  await page.goto(`${server.url}/index.html`);
  await page.addScriptTag({ content: bundle.script });
  await page.addStyleTag({ content: bundle.styles });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

function probe(file: string) {
  const run = (args: string[]) =>
    JSON.parse(execFileSync("ffprobe", ["-v", "error", "-of", "json", ...args, file], { encoding: "utf8" }));
  const stream = run(["-show_streams", "-show_format"]);
  const frames = run([
    "-select_streams",
    "v:0",
    "-show_entries",
    "frame=pts_time,pkt_duration_time,duration_time,key_frame",
  ]).frames as { pts_time: string; key_frame: number; duration_time?: string }[];
  return {
    streams: stream.streams as Record<string, unknown>[],
    format: stream.format as Record<string, string>,
    frames,
  };
}

const CASES = {
  "crop without a canvas": { captions: false, canvas: false, planes: 0 },
  "planes with captions": { captions: true, canvas: false, planes: 90 },
  "canvas with captions": { captions: true, canvas: true, planes: 0 },
} as const;
type CaseName = keyof typeof CASES;

// Each case rendered once, for the checks of its file and the comparisons.
const rendered = new Map<CaseName, Promise<{ result: Awaited<ReturnType<Fixture["render"]>>; file: string }>>();
function renderCase(name: CaseName) {
  let done = rendered.get(name);
  if (!done) {
    const { captions, canvas } = CASES[name];
    const segments = [
      { startSec: 0, endSec: 2 },
      { startSec: 5, endSec: 6 },
    ];
    done = page
      .evaluate(([c]) => (window as unknown as { HxRender: Fixture }).HxRender.render("/source.mp4", c), [
        { segments, captions, canvas },
      ] as const)
      .then((result) => {
        const file = path.join(dir, `out-${name.replaceAll(" ", "-")}.mp4`);
        writeFileSync(file, Buffer.from(result.file, "base64"));
        return { result, file };
      });
    rendered.set(name, done);
  }
  return done;
}

describe("rendering a clip of two segments into an export sink", () => {
  test.each(Object.keys(CASES) as CaseName[])(
    "%s: H.264 High 1080x1920, 3 s, a key frame at 0, no gaps",
    async (name) => {
      const { canvas, planes } = CASES[name];
      const { result, file } = await renderCase(name);
      expect(result.error).toBeNull();
      expect(result.writes, "streamed in several positioned writes").toBeGreaterThan(1);
      expect(result.diagnostics.canvasSkipped).toBe(!canvas);
      expect(result.diagnostics.planarFrames).toBe(planes);
      expect(result.size).toBe(Buffer.from(result.file, "base64").byteLength);

      const { streams, format, frames } = probe(file);
      expect(streams).toHaveLength(1);
      expect(streams[0]).toMatchObject({ codec_name: "h264", profile: "High", width: 1080, height: 1920 });
      expect(streams[0].sample_aspect_ratio ?? "1:1").toBe("1:1");
      expect(Number(format.duration)).toBeCloseTo(3, 1);
      expect(frames.length).toBe(90);
      expect(frames[0].key_frame).toBe(1);
      expect(Number(frames[0].pts_time)).toBe(0);
      const times = frames.map((f) => Number(f.pts_time)).sort((a, b) => a - b);
      const steps = times.slice(1).map((t, i) => t - times[i]);
      expect(Math.max(...steps), "largest step between frames").toBeLessThan(1 / 30 + 0.002);
      expect(Math.min(...steps)).toBeGreaterThan(1 / 30 - 0.002);
    },
  );

  test("frames built in planes show the picture and the captions of the canvas frames", async () => {
    // Luma of the frame at 0.5 s of each render.
    const luma = async (name: CaseName) =>
      execFileSync(
        "ffmpeg",
        [
          "-v",
          "error",
          "-ss",
          "0.5",
          "-i",
          (await renderCase(name)).file,
          "-frames:v",
          "1",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "-",
        ],
        { maxBuffer: 1 << 23 },
      );
    const planes = await luma("planes with captions");
    const canvas = await luma("canvas with captions");
    const bare = await luma("crop without a canvas");
    expect(planes.length).toBe(1080 * 1920);
    let diff = 0;
    const captionAt = (a: Buffer, i: number) => Math.abs(a[i] - bare[i]) > 48;
    let inPlanes = 0;
    let inCanvas = 0;
    let inBoth = 0;
    for (let i = 0; i < planes.length; i++) {
      diff += Math.abs(planes[i] - canvas[i]);
      const p = captionAt(planes, i);
      const c = captionAt(canvas, i);
      inPlanes += +p;
      inCanvas += +c;
      inBoth += +(p && c);
    }
    expect(diff / planes.length, "mean luma difference from the canvas frame").toBeLessThan(3);
    expect(inCanvas / planes.length, "the canvas frame shows captions").toBeGreaterThan(0.002);
    expect(inBoth / Math.max(inPlanes, inCanvas), "captions in the same places").toBeGreaterThan(0.8);
  });

  test("an abort fails with the abort error and removes the partial file", async () => {
    const result = await page.evaluate(() =>
      (window as unknown as { HxRender: Fixture }).HxRender.render("/source.mp4", {
        segments: [{ startSec: 0, endSec: 6 }],
        captions: false,
        abortAtFrame: 1,
      }),
    );
    expect(result.error).toBe("AbortError: Conversion aborted");
    expect(result.size).toBe(0);
  });
});

describe("the rendered picture", () => {
  test.each(PICTURE_CASES)("%s: every frame is its source frame reframed", async (name, c) => {
    const r = await page.evaluate(
      ([pc]) => (window as unknown as { HxRender: Fixture }).HxRender.renderPicture("/moving.mp4", pc),
      [c] as const,
    );
    // Planes for captions, a crop of the decoded frame without them, the
    // canvas when asked for.
    expect(r.diagnostics.planarFrames).toBe(!c.canvas && c.captions ? 30 : 0);
    expect(r.diagnostics.canvasSkipped).toBe(!c.canvas);
    const file = path.join(dir, `picture-${name.replace(/[ ,]+/g, "-")}.mp4`);
    writeFileSync(file, Buffer.from(r.file, "base64"));
    const want = pictureCase(file, path.join(dir, "moving.mp4"), c, r.captions);
    const report = comparePicture(want);
    expect(pictureFailures(want, report), summary(report)).toEqual([]);
  });
});

describe("the caption layer of the canvas frames", () => {
  // Words of 0.3 s: a word changes every 9th frame at 30 frames/s.
  const times = Array.from({ length: 72 }, (_, i) => i / 30);
  test.each([
    // One word on screen at a time, shown at once: the picture changes on
    // the very frame of each word change.
    ["simple-one-word", 1, [9, 18, 27, 36, 45, 54, 63]],
    // A phrase whose highlight eases from word to word.
    ["tessaro-box", 4, null],
  ] as const)("%s: every frame shows the captions of its own time", async (presetId, perGroup, changesAt) => {
    const r = await page.evaluate(
      ([id, n, t]) => (window as unknown as { HxRender: Fixture }).HxRender.captionLayerFrames(id, n, t),
      [presetId, perGroup, times] as const,
    );
    // The layer is drawn again while the captions stand still ...
    expect(r.reuses).toBeGreaterThan(10);
    // ... and every frame, the frames of a word change too, matches the
    // captions drawn straight onto the frame.
    for (const row of r.rows) expect(row.diff, `frame at ${row.time.toFixed(3)} s`).toBeLessThanOrEqual(4);
    if (changesAt) expect(r.rows.flatMap((row, i) => (row.change > 64 ? [i] : []))).toEqual(changesAt);
  });
});
