import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { makeTestVideo } from "./support/media";
import { screenshot } from "./support/page";
import { openScreenPage } from "./support/screenPage";

const WORDS = Array.from({ length: 10 }, (_, i) => ({ text: `word${i}`, start: 10 + i, end: 10.5 + i }));
let browser: Browser;
let page: Page;
let dir = "";
const VIDEO_URL = "http://halvex.screen.test/media/range.webm";

beforeAll(async () => {
  const bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  browser = await launchChromium();
  ({ page } = await openScreenPage(browser, bundle));
  page.setDefaultTimeout(5000);
  // The range video: 20 s of colour bars with a counter, 320x180, answered
  // by byte ranges so that it seeks.
  dir = mkdtempSync(path.join(tmpdir(), "hx-manual-clip-"));
  const video = path.join(dir, "range.webm");
  makeTestVideo(video, { width: 320, height: 180, rate: 10, seconds: 20, pattern: "testsrc", codec: "vp8" });
  const bytes = readFileSync(video);
  await page.route(VIDEO_URL, (route) => {
    const m = /bytes=(\d+)-(\d*)/.exec(route.request().headers()["range"] ?? "");
    const start = m ? Number(m[1]) : 0;
    const end = m?.[2] ? Math.min(Number(m[2]), bytes.length - 1) : bytes.length - 1;
    return route.fulfill({
      status: m ? 206 : 200,
      contentType: "video/webm",
      headers: { "Accept-Ranges": "bytes", ...(m ? { "Content-Range": `bytes ${start}-${end}/${bytes.length}` } : {}) },
      body: bytes.subarray(start, end + 1),
    });
  });
  await page.evaluate((w) => (window as any).HxScreens.mountManualDialog(w, 30), WORDS);
});
afterAll(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const selected = () => page.locator("[data-selected]").allTextContents();
const timeText = () => page.locator("[data-time-text]").textContent();

test("the dialog's limits: both ends before saving, words in either order, at least one second", async () => {
  const save = page.getByRole("button", { name: "Add clip" });
  expect(await save.isDisabled()).toBe(true);
  // The disabled button says why, in the tooltip over it.
  await save.locator("xpath=..").hover();
  expect(await page.getByRole("tooltip").textContent()).toBe("Select a start word and an end word");
  await page.getByText("word7", { exact: true }).click();
  expect(await save.isDisabled()).toBe(true);
  await page.getByText("word3", { exact: true }).click();
  expect(await selected()).toEqual(["word3", "word4", "word5", "word6", "word7"]);
  expect(await timeText()).toBe("0:13 – 0:18 · 0:05");

  // Handles pulled closer than a second widen to one second.
  await page.getByRole("slider", { name: "Clip start" }).fill("12.3");
  await page.getByRole("slider", { name: "Clip end" }).fill("12.8");
  expect(await timeText()).toBe("0:12 – 0:13 · 0:01");
  expect(await selected()).toEqual(["word2", "word3"]);
  await save.click();
  expect(await page.evaluate(() => (window as any).HxScreens.manualSaves)).toEqual([
    { wordStartIdx: 2, wordEndIdx: 3 },
  ]);
});

test.each([["dark"], ["light"]])(
  "the dialog is the frame's dialog: blurred backdrop, the card's gradient and radius (%s)",
  async (mode) => {
    await page.evaluate(([w, m]) => (window as any).HxScreens.mountManualDialog(w, 30, m), [WORDS, mode] as const);
    const dialog = page.getByRole("dialog", { name: "Manual clip selection" });
    await dialog.getByText("word3", { exact: true }).click();
    await dialog.getByText("word5", { exact: true }).click();
    const look = await dialog.evaluate((paper) => {
      const backdrop = document.querySelector(".MuiBackdrop-root") as HTMLElement;
      const p = getComputedStyle(paper);
      return {
        blur: getComputedStyle(backdrop).backdropFilter,
        radius: p.borderRadius,
        image: p.backgroundImage,
        color: p.color,
        // The footer's buttons read as written.
        cancel: [...paper.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!.innerText,
        description: paper.textContent?.includes(
          "Click two words in the transcript to choose where the clip starts and ends.",
        ),
      };
    });
    expect(look).toEqual({
      blur: "blur(12px)",
      radius: "16px",
      image:
        mode === "dark"
          ? "linear-gradient(145deg, rgb(22, 27, 34), rgb(13, 17, 23))"
          : "linear-gradient(145deg, rgb(255, 254, 249), rgb(254, 245, 224))",
      color: mode === "dark" ? "rgb(255, 255, 255)" : "rgb(62, 55, 35)",
      description: true,
      cancel: "Cancel",
    });
    await page.getByRole("button", { name: "Add clip" }).waitFor();
    await screenshot(page, `manual-clip-dialog-${mode}`);
  },
);

// Mean absolute difference per channel between the dialog's canvas and the
// video's present frame cropped to 9:16 about its centre, `shift` pixels to
// the right of centre.
const cropDifference = (shift: number) =>
  page.evaluate((dx) => {
    const v = document.querySelector("video")!;
    const c = document.querySelector<HTMLCanvasElement>('[role="dialog"] canvas')!;
    const ref = document.createElement("canvas");
    ref.width = c.width;
    ref.height = c.height;
    const w = (v.videoHeight * 9) / 16;
    const r = ref.getContext("2d")!;
    r.drawImage(v, (v.videoWidth - w) / 2 + dx, 0, w, v.videoHeight, 0, 0, c.width, c.height);
    const a = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    const b = r.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < a.length; i += 4)
      sum += Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
    return sum / ((a.length / 4) * 3);
  }, shift);

test("with a frame context the dialog plays the range reframed to 9:16, with the selection's captions from its start", async () => {
  await page.evaluate((a) => (window as any).HxScreens.mountManualDialog(...a), [
    WORDS,
    30,
    undefined,
    VIDEO_URL,
  ] as const);
  const dialog = page.getByRole("dialog", { name: "Manual clip selection" });
  const canvas = dialog.locator("canvas");
  // The canvas notes the video time of its last drawing.
  const drawnAt = (t: number) =>
    expect.poll(() => canvas.getAttribute("data-drawn-at"), { timeout: 10_000 }).toBe(t.toFixed(3));
  await drawnAt(0);
  expect(await canvas.evaluate((c: HTMLCanvasElement) => [c.width, c.height, c.dataset.formatId])).toEqual([
    360,
    640,
    "vertical-short",
  ]);
  // The video itself is not shown.
  expect((await dialog.locator("video").boundingBox())!.width).toBeLessThanOrEqual(1);

  // A word click seeks; the canvas shows the centre crop of that frame.
  await dialog.getByText("word3", { exact: true }).click();
  await drawnAt(13);
  expect(await cropDifference(0)).toBeLessThan(6);
  expect(await cropDifference(40)).toBeGreaterThan(20);

  // With captions on: the selected words' captions run from the selection's
  // start, so at word5's start (2 s into the selection) its group is drawn.
  await page.evaluate((a) => (window as any).HxScreens.mountManualDialog(...a), [
    WORDS,
    30,
    undefined,
    VIDEO_URL,
    true,
  ] as const);
  await dialog.getByText("word3", { exact: true }).click();
  await drawnAt(13);
  expect(await cropDifference(0)).toBeLessThan(6);
  await dialog.getByText("word5", { exact: true }).click();
  await drawnAt(15);
  expect(await cropDifference(0)).toBeGreaterThan(6);
  await screenshot(page, "manual-clip-dialog-reframed");
});
