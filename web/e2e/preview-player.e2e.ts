import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { makeTestVideo } from "./support/media";
import { SCREENSHOT_DIR } from "./support/paths";
import { openScreenPage } from "./support/screenPage";

type Screens = typeof import("./fixtures/sessionScreens");
const FORMATS = ["vertical-short", "youtube", "instagram"];
const WORDS = "the preview draws every frame with captions on top"
  .split(" ")
  .map((text, i) => ({ text, start: i * 0.6, end: i * 0.6 + 0.5 }));

let browser: Browser;
let page: Page;
let dir: string;
const call = <T>(fn: (s: Screens) => T) => page.evaluate(`(${fn.toString()})(window.HxScreens)`) as Promise<Awaited<T>>;

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "hx-preview-"));
  const video = path.join(dir, "range.webm");
  // 8 s of 30 fps test pattern, 640x360.
  makeTestVideo(video, { width: 640, height: 360, rate: 30, seconds: 8, pattern: "testsrc", codec: "vp8" });
  const bytes = readFileSync(video);
  const bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  browser = await launchChromium();
  ({ page } = await openScreenPage(browser, bundle, { viewport: { width: 1000, height: 900 } }));
  page.setDefaultTimeout(10_000);
  // Answered by byte ranges, as the media scheme does, so the video can seek.
  await page.route("http://halvex.screen.test/media/range.webm", (route) => {
    const m = /bytes=(\d+)-(\d*)/.exec(route.request().headers()["range"] ?? "");
    if (!m) return route.fulfill({ contentType: "video/webm", headers: { "Accept-Ranges": "bytes" }, body: bytes });
    const start = Number(m[1]);
    const end = m[2] ? Math.min(Number(m[2]), bytes.length - 1) : bytes.length - 1;
    return route.fulfill({
      status: 206,
      contentType: "video/webm",
      headers: { "Accept-Ranges": "bytes", "Content-Range": `bytes ${start}-${end}/${bytes.length}` },
      body: bytes.subarray(start, end + 1),
    });
  });
  await page.evaluate(
    ([f, w]) => (window as any).HxScreens.mountPreview("http://halvex.screen.test/media/range.webm", f, w),
    [FORMATS, WORDS] as const,
  );
});
afterAll(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

test("the primary canvas is drawn once per presented frame while playing with three formats", async () => {
  // The clip starts 15 % in and is drawn once it has data.
  await expect.poll(() => call((s) => s.previewVideo().readyState)).toBeGreaterThanOrEqual(2);
  await expect.poll(() => call((s) => s.previewStats.primaryDraws)).toBeGreaterThan(0);
  expect((await call((s) => s.previewVideo())).time).toBeCloseTo(1.05, 2);
  const before = await call((s) => ({ ...s.previewStats, at: performance.now() }));
  await page.getByRole("button", { name: "Play" }).click();
  // Five seconds of playback, ending before the clip's end pauses it.
  await expect.poll(() => call((s) => s.previewVideo().time), { timeout: 15_000, interval: 250 }).toBeGreaterThan(6.05);
  const after = await call((s) => ({ ...s.previewStats, at: performance.now() }));
  const presented = after.presentedFrames - before.presentedFrames;
  const drawn = after.primaryDraws - before.primaryDraws;
  const seconds = (after.at - before.at) / 1000;
  console.info(
    `[preview] ${presented} frames presented, ${drawn} primary draws, ${after.secondaryDraws - before.secondaryDraws} strip draws in ${seconds.toFixed(2)} s: ${(presented / seconds).toFixed(1)} fps presented, ${(drawn / seconds).toFixed(1)} fps drawn`,
  );
  expect(presented).toBeGreaterThan(60);
  expect(Math.abs(drawn - presented) / presented).toBeLessThan(0.05);
  // Each strip canvas is drawn at most every 100 ms.
  expect(after.secondaryDraws - before.secondaryDraws).toBeLessThanOrEqual(
    (FORMATS.length - 1) * (Math.ceil(seconds * 10) + 2),
  );
  for (const id of FORMATS) expect(await call(`(s) => s.canvasInk("${id}")` as never)).toBeGreaterThan(1000);
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, "preview-player.png") });
  // Playback stops just before the clip's end and rewinds to its start.
  await expect.poll(() => call((s) => s.previewVideo().paused), { timeout: 15_000, interval: 250 }).toBe(true);
  expect((await call((s) => s.previewVideo())).time).toBe(0);
});
