import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { screenshot } from "./support/page";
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
