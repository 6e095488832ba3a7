import { readFileSync } from "node:fs";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

test("the render schema of each synthetic scene is byte-identical in Chromium", async () => {
  const { script } = await bundleFixture("reframeGoldens.ts", "HxReframe");
  const page = await browser.newPage();
  await page.setContent("<!doctype html><title>reframe</title>");
  await page.addScriptTag({ content: script });
  const texts = await page.evaluate(() =>
    (window as unknown as { HxReframe: { goldenTexts(): Record<string, string> } }).HxReframe.goldenTexts(),
  );
  expect(Object.keys(texts).sort()).toEqual(["scene-cut", "two-speakers", "walker"]);
  for (const [name, text] of Object.entries(texts))
    expect(text, name).toBe(readFileSync(new URL(`../src/reframe/golden/${name}.json`, import.meta.url), "utf8"));
});
