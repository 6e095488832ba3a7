import { mkdirSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { SCREENSHOT_DIR } from "./support/paths";
import { decodePng } from "./support/media";
import { openScreenPage } from "./support/screenPage";

type Screens = typeof import("./fixtures/sessionScreens");
const SHOTS = path.join(SCREENSHOT_DIR, "render-queue");
const CLIPS = [0, 1, 2].map((i) => ({
  index: i,
  startSec: i * 30,
  endSec: i * 30 + 20,
  durationSec: 20,
  words: [
    { text: `clip${i}`, start: 0, end: 1 },
    { text: "hidden", start: 1, end: 2, deleted: true },
    { text: "words", start: 2, end: 3 },
  ],
}));

let browser: Browser;
let page: Page;
const call = <T>(fn: (s: Screens) => T) => page.evaluate(`(${fn.toString()})(window.HxScreens)`) as Promise<Awaited<T>>;
const finish = (i: number) => page.evaluate((n) => (window as any).HxScreens.finishJob(n), i);
const jobCount = (n: number) => expect.poll(() => call((s) => s.jobKeys().length)).toBe(n);
const renderButton = () => page.getByRole("button", { name: /^(Render|All selected)/ });

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  const bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  browser = await launchChromium();
  // Half-hour off UTC, so that a time shown in UTC cannot pass for local.
  ({ page } = await openScreenPage(browser, bundle, {
    viewport: { width: 1100, height: 900 },
    timezoneId: "Asia/Kolkata",
  }));
  page.setDefaultTimeout(5000);
  await page.evaluate((c) => (window as any).HxScreens.mountQueue(c), CLIPS);
});
afterAll(async () => {
  await browser?.close();
});

test("queue, stop then continue, and the export history", async () => {
  expect(await renderButton().textContent()).toBe("Render 3 clips • 6 outputs");
  expect(await page.locator("article[data-clip-index='0'] p").textContent()).toBe("clip0 words");
  // Unselecting every format of the last clip skips it.
  await page.locator("article[data-clip-index='2']").getByRole("button", { name: "Deselect all" }).click();
  expect(await page.locator("article[data-clip-index='2'] [data-skipped]").textContent()).toBe("Skipped");
  expect(await renderButton().textContent()).toBe("Render 2 clips • 4 outputs");
  expect(
    await page
      .getByRole("group", { name: "All clips" })
      .getByLabel("YouTube", { exact: true })
      .evaluate((e) => (e as HTMLInputElement).indeterminate),
  ).toBe(true);
  await page.screenshot({ path: path.join(SHOTS, "queue.png"), fullPage: true });

  await renderButton().click();
  await jobCount(2);
  await page.evaluate(() => (window as any).HxScreens.progressJob(0, 0.42));
  expect(await page.locator("[data-output='0:youtube']").getAttribute("data-status")).toBe("rendering");
  expect(await page.locator("[data-output='0:youtube']").textContent()).toContain("42%");
  expect(await page.locator("[data-output='1:youtube']").textContent()).toContain("Queued");
  expect(await page.locator("[data-output='2:youtube']").count()).toBe(0);
  await page.screenshot({ path: path.join(SHOTS, "progress.png"), fullPage: true });

  await finish(0);
  await finish(1);
  await jobCount(4);
  await page.getByRole("button", { name: "Stop" }).click();
  await expect
    .poll(() => page.getByRole("heading", { level: 2 }).textContent())
    .toBe("Rendering stopped · 2 of 4 exports complete");
  expect(await page.getByText("2 of 4 exports complete", { exact: true }).count()).toBe(1);

  await page.getByRole("button", { name: "Continue" }).click();
  await jobCount(6);
  expect(await call((s) => s.jobKeys().slice(4))).toEqual(["1:youtube", "1:vertical-short"]);
  await finish(4);
  await finish(5);
  await expect.poll(() => page.getByRole("button", { name: /^Your exports/ }).textContent()).toBe("Your exports (4)");
  // Everything selected exists now.
  expect(await renderButton().textContent()).toBe("All selected outputs already exported");
  expect(await renderButton().isDisabled()).toBe(true);

  await page.getByRole("button", { name: "Your exports (4)" }).click();
  expect(await page.getByText("4 files from talk.mp4, saved to your project exports folder.").count()).toBe(1);
  const labels = await page.locator("[data-export-id] strong").allTextContents();
  expect(labels).toHaveLength(4);
  expect(await page.locator("[data-export-id]").first().getAttribute("data-export-id")).toMatch(/^e6-/);
  // Exported at 09:06 UTC on 1 December 2026: 14:36 in the page's time zone.
  expect(
    await page
      .locator("[data-export-id]")
      .first()
      .getByText(/^Exported /)
      .textContent(),
  ).toBe("Exported Dec 1, 2026, 2:36 PM");
  await page.screenshot({ path: path.join(SHOTS, "exports.png"), fullPage: true });
});

// Pixels of the progress ring's accent blue (#1E90FF: blue well over red
// and green).
function ringPixels({ rgb }: { rgb: Buffer }): number {
  let n = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
    if (b > r + 100 && b > g + 40) n++;
  }
  return n;
}

// The colour under an element's middle as drawn, and its corner radius.
const look = (selector: string) =>
  page
    .locator(selector)
    .first()
    .evaluate((e) => {
      const s = getComputedStyle(e);
      return {
        background: s.backgroundImage !== "none" ? s.backgroundImage : s.backgroundColor,
        radius: s.borderRadius,
      };
    });

// A render the native side stopped ends the run as the Stop button does:
// the stopped heading, no failure shown, and Continue renders what is left.
test("a render cancelled by the native side stops the run without a failure", async () => {
  await page.evaluate((c) => (window as any).HxScreens.mountQueue(c), CLIPS.slice(0, 2));
  await renderButton().click();
  await jobCount(2);
  await finish(0);
  await page.evaluate(() => (window as any).HxScreens.cancelJob(1));
  const progress = page.locator("section[aria-label='Render progress']");
  await expect
    .poll(() => progress.getByRole("heading", { level: 2 }).textContent())
    .toBe("Rendering stopped · 1 of 4 exports complete");
  expect(await progress.locator("[data-error]").count()).toBe(0);
  expect(await progress.locator("[data-output='0:vertical-short']").getAttribute("data-status")).not.toBe("error");
  await progress.getByRole("button", { name: "Continue" }).click();
  await jobCount(3);
  expect(await call((s) => s.jobKeys()[2])).toBe("0:vertical-short");
});

test.each(["dark", "light"] as const)(
  "in the %s theme the queue, progress and done screens use the interface's controls",
  async (mode) => {
    await page.evaluate(([c, m]) => (window as any).HxScreens.mountQueue(c, m), [CLIPS.slice(0, 2), mode] as const);
    // The call to action carries the accent gradient, the secondary buttons
    // and check boxes are the toolkit's, and nothing bare is left.
    expect((await look("section[aria-label='Render queue'] button.MuiButton-contained")).background).toMatch(
      /linear-gradient/,
    );
    expect(await renderButton().evaluate((e) => e.classList.contains("MuiButton-contained"))).toBe(true);
    const queue = page.locator("section[aria-label='Render queue']");
    expect(await queue.locator("button:not(.MuiButtonBase-root)").count()).toBe(0);
    expect(await queue.locator("input[type=checkbox]").count()).toBe(
      await queue.locator(".MuiCheckbox-root input[type=checkbox]").count(),
    );
    expect(await queue.locator(".MuiCheckbox-root").count()).toBeGreaterThan(10);
    expect((await look("article[data-clip-index='0']")).radius).toBe("12px");
    const heading = await page
      .locator("h2")
      .first()
      .evaluate((e) => getComputedStyle(e).fontSize);
    expect(heading).toBe("24px");
    await page.screenshot({ path: path.join(SHOTS, `queue-${mode}.png`), fullPage: true });

    await renderButton().click();
    await jobCount(2);
    await page.evaluate(() => (window as any).HxScreens.progressJob(0, 0.42));
    const progress = page.locator("section[aria-label='Render progress']");
    expect(await progress.locator(".MuiLinearProgress-root[aria-label='Overall progress']").count()).toBe(1);
    expect(await progress.getByRole("button", { name: "Stop" }).evaluate((e) => e.className)).toMatch(/MuiButton/);
    await page.screenshot({ path: path.join(SHOTS, `progress-${mode}.png`), fullPage: true });

    // A full disk: the positioned write's answer fails the clip, partway.
    await page.evaluate(() => (window as any).HxScreens.progressJob(1, 0.3));
    const failing = progress.locator("[data-output='0:vertical-short']");
    await expect.poll(() => failing.locator("svg circle").count()).toBe(2);
    const statusIcon = () => failing.locator(":scope > *").first().screenshot();
    expect(ringPixels(decodePng(await statusIcon()))).toBeGreaterThan(10);
    await page.evaluate(() =>
      (window as any).HxScreens.failJob(
        1,
        "Not enough disk space to save the file: No space left on device (os error 28)",
      ),
    );
    await finish(0);
    await expect
      .poll(() => progress.getByRole("heading", { level: 2 }).textContent())
      .toBe("Render failed: the disk is full. Free up space, then render again");
    expect(await progress.locator("[data-error]").textContent()).toContain("No space left on device");
    // The failed output's ring is gone: its row shows the failure mark in
    // the danger colour, and none of the ring's blue is drawn there.
    expect(await failing.getAttribute("data-status")).toBe("error");
    expect(await failing.textContent()).toContain("Failed");
    expect(await failing.locator("svg").count()).toBe(0);
    expect(ringPixels(decodePng(await statusIcon())), "ring pixels in the failed row's status icon").toBe(0);
    expect(await progress.getByRole("button", { name: "Continue" }).evaluate((e) => e.className)).toMatch(
      /MuiButton-contained/,
    );
    await page.screenshot({ path: path.join(SHOTS, `disk-full-${mode}.png`), fullPage: true });

    await progress.getByRole("button", { name: "Continue" }).click();
    await jobCount(3);
    await finish(2);
    await jobCount(5);
    await finish(3);
    await finish(4);
    await expect.poll(() => page.getByRole("button", { name: /^Your exports/ }).textContent()).toBe("Your exports (4)");
    await page.getByRole("button", { name: "Your exports (4)" }).click();
    const done = page.locator("section[aria-label='Exports']");
    expect(await done.getByRole("button", { name: "Publish" }).evaluate((e) => e.className)).toMatch(/MuiButton/);
    expect(await done.getByRole("button", { name: "Open folder" }).evaluate((e) => e.className)).toMatch(/MuiButton/);
    expect(await done.locator("[data-export-id]").count()).toBe(4);
    await page.screenshot({ path: path.join(SHOTS, `exports-${mode}.png`), fullPage: true });
  },
);
