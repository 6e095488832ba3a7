import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { openScreenPage } from "./support/screenPage";

const WORDS = Array.from({ length: 10 }, (_, i) => ({ text: `word${i}`, start: 10 + i, end: 10.5 + i }));
let browser: Browser;
let page: Page;

beforeAll(async () => {
  const bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  browser = await launchChromium();
  ({ page } = await openScreenPage(browser, bundle));
  page.setDefaultTimeout(5000);
  await page.evaluate((w) => (window as any).HxScreens.mountManualDialog(w, 30), WORDS);
});
afterAll(async () => {
  await browser?.close();
});

const selected = () => page.locator("[data-selected]").allTextContents();
const timeText = () => page.locator("[data-time-text]").textContent();

test("the dialog's limits: both ends before saving, words in either order, at least one second", async () => {
  const save = page.getByRole("button", { name: "Add clip" });
  expect(await save.isDisabled()).toBe(true);
  expect(await save.getAttribute("title")).toBe("Select a start word and an end word");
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
