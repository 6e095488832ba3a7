import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture } from "./support/browserBundle";
import { captionPresetIds } from "../src/captions/presets";

type Frames = typeof import("./fixtures/captionFrames");
const SHOTS = fileURLToPath(new URL("../../build/screenshots/captions/", import.meta.url));

let browser: Browser;
let page: Page;
beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  const bundle = await bundleFixture("captionFrames.ts", "HxCaptions");
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1080, height: 1920 } });
  await page.setContent("<!doctype html><style>body{margin:0}</style>");
  await page.addStyleTag({ content: bundle.styles });
  await page.addScriptTag({ content: bundle.script });
  await page.evaluate(() => (window as unknown as { HxCaptions: Frames }).HxCaptions.ready());
});
afterAll(async () => {
  await browser?.close();
});

type Check =
  | { kind: "none" }
  | { kind: "frame"; active: number; between: number }
  | { kind: "words"; renderer: string; active: number; counts: number[]; lines: number };

describe.each(captionPresetIds)("caption preset %s", (presetId) => {
  test.each(["one-line", "two-line"])("%s frame", async (group) => {
    const check = await page.evaluate(
      ([id, g]): Check => {
        const f = (window as unknown as { HxCaptions: Frames }).HxCaptions;
        const mark = f.activeMark(id);
        const t = f.checkTime(g);
        const renderer = f.presetRenderer(id);
        if (!mark) {
          f.draw(id, g, t);
          return { kind: "none" };
        }
        if (renderer === "kinetic") {
          const counts = f.frameCounts(id, g)!;
          f.draw(id, g, t);
          return { kind: "frame", ...counts };
        }
        f.draw(id, g, t);
        return {
          kind: "words",
          renderer,
          active: f.expectedActive(id, g, t),
          counts: f.countsPerWord(id, g, t, mark),
          lines: f.lineCount(id, g),
        };
      },
      [presetId, group] as const,
    );
    await page.locator("#frame").screenshot({ path: `${SHOTS}${presetId}-${group}.png` });
    if (check.kind === "frame") {
      expect(check.active, "active colour with a word active").toBeGreaterThan(200);
      expect(check.between, "active colour between words").toBeLessThan(check.active * 0.05);
    } else if (check.kind === "words") {
      const { active, counts } = check;
      expect(check.lines).toBe(group === "one-line" ? 1 : 2);
      expect(counts[active], "active colour in the active word").toBeGreaterThan(200);
      counts.forEach((n, i) => {
        // Karaoke keeps the words already spoken filled.
        if (i === active || (check.renderer === "karaoke" && i < active)) return;
        expect(n, `active colour in word ${i}`).toBeLessThan(counts[active] * 0.08);
      });
    }
  });
});

test("fonts of every preset are ready before drawing", async () => {
  const missing = await page.evaluate(() =>
    [
      '900 48px "Barlow Condensed"',
      '900 italic 48px "Montserrat"',
      '700 48px "Dancing Script"',
      '400 48px "Anton"',
    ].filter((f) => !document.fonts.check(f, "Zażółć")),
  );
  expect(missing).toEqual([]);
});
