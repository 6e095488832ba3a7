// The frame plan of captions whose fill inverts the video, in Chromium: the
// render's overlay painter on real canvases puts those fills, and only
// them, in a second layer, and the two layers applied over a picture as the
// native render applies them (the first blended, then the fills by
// difference) give what the canvas draws over that picture itself.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";

type Fixture = typeof import("./fixtures/differencePlan");

let browser: Browser;
let page: Page;
beforeAll(async () => {
  const bundle = await bundleFixture("differencePlan.ts", "HxDifference");
  browser = await launchChromium();
  page = await browser.newPage();
  await page.setContent("<!doctype html><title>difference</title>");
  await page.addStyleTag({ content: bundle.styles });
  await page.addScriptTag({ content: bundle.script });
  await page.evaluate(() => (window as unknown as { HxDifference: Fixture }).HxDifference.ready());
});
afterAll(async () => {
  await browser?.close();
});

const plan = (presetId: string, times: number[]) =>
  page.evaluate(([id, t]) => (window as unknown as { HxDifference: Fixture }).HxDifference.plan(id, t), [
    presetId,
    times,
  ] as const);

// A word entering (0.1 s), all three settled with the first active (0.45 s)
// and with the last active (1.5 s).
const TIMES = [0.1, 0.45, 1.5];

test("kinetic-02's fills go in the second layer, alone, and the layers give the canvas's own picture", async () => {
  const checks = await plan("kinetic-02", TIMES);
  expect(checks).toHaveLength(TIMES.length);
  for (const c of checks) {
    const o = c.overlay as { rows: number; difference?: { length: number } };
    expect(o, `overlay at ${c.t}`).toBeTruthy();
    expect(o.difference, `second layer at ${c.t}`).toBeDefined();
    expect(c.fillDrawn, `fill pixels at ${c.t}`).toBeGreaterThan(2000);
    expect(c.fillOther, `other colours in the fill layer at ${c.t}`).toBe(0);
    expect(c.normalBright, `fill-bright pixels in the normal layer at ${c.t}`).toBe(0);
    expect(c.changed, `pixels the captions change at ${c.t}`).toBeGreaterThan(c.fillDrawn);
    // Only where one word's outline falls on another word's fill does the
    // order of drawing tell: a few pixels at most.
    expect(c.off, `pixels off the canvas's picture at ${c.t}`).toBeLessThan(c.changed * 0.01);
    // Only the rows that hold the words: both layers stay well inside the
    // push bound.
    expect(o.rows, `rows at ${c.t}`).toBeLessThan(1920 / 2);
  }
});

test("kinetic-01, the same layout without the difference fill, sends one layer", async () => {
  const checks = await plan("kinetic-01", TIMES);
  for (const c of checks) {
    expect(c.overlay).toMatchObject({ rows: expect.any(Number) });
    expect((c.overlay as { difference?: unknown }).difference).toBeUndefined();
    expect(c.off, `pixels off the canvas's picture at ${c.t}`).toBe(0);
  }
});
