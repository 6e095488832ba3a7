import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture, type BrowserBundle } from "./support/browserBundle";
import { openScreenPage } from "./support/screenPage";
import type { StandInHost } from "./support/stand-in-host";

type Screens = typeof import("./fixtures/sessionScreens");
const TEXT = "we are going to new york city now and then".split(" ");
// Range words half a second apart; the clip covers 1..5 s of the range and
// holds its words on its own timeline.
const RANGE = TEXT.map((text, i) => ({ text, start: i * 0.5, end: i * 0.5 + 0.4 }));
const CLIP = {
  index: 0,
  startSec: 1,
  endSec: 5,
  durationSec: 4,
  words: RANGE.filter((w) => w.start >= 1).map((w) => ({ ...w, start: w.start - 1, end: w.end - 1 })),
  captionGroups: [],
  segments: [{ startSec: 1, endSec: 5 }],
  segmentTranscripts: [{ startSec: 1, endSec: 5, text: TEXT.slice(2).join(" ") }],
};

let browser: Browser;
let bundle: BrowserBundle;
let page: Page;
let host: StandInHost;

const screens = <T>(fn: (s: Screens) => T) =>
  page.evaluate(`(${fn.toString()})(window.HxScreens)`) as Promise<Awaited<T>>;
const word = (text: string) => page.locator(`[data-word-index]`, { hasText: new RegExp(`^${text}$`) }).first();

beforeAll(async () => {
  bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  await page?.close();
  ({ page, host } = await openScreenPage(browser, bundle, {
    commands: { local_record_put: ({ payload }: { payload: unknown }) => payload },
  }));
  page.setDefaultTimeout(4000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.evaluate(([r, c]) => (window as any).HxScreens.mount(r, c), [RANGE, [CLIP]] as const);
});

describe("transcript view", () => {
  test("a click between two words seeks to the nearer one; shift-click selects without seeking again", async () => {
    const a = (await word("going").boundingBox())!;
    const b = (await word("to").boundingBox())!;
    // Just right of "going", inside the gap.
    await page.mouse.click(a.x + a.width + 1, a.y + a.height / 2);
    await word("new").click({ modifiers: ["Shift"] });
    const seeks = await screens((s) => s.seeks);
    expect(seeks).toEqual([[0, 1]]);
    expect(b.x).toBeGreaterThan(a.x);
    expect(await page.locator("[data-selected]").allTextContents()).toEqual(["going", "to", "new"]);
  });

  test("a letter opens the editor only on a single selected word", async () => {
    const view = page.getByRole("group", { name: /^Transcript\./ });
    // Drag from "going" to "to": two words.
    await word("going").hover();
    await page.mouse.down();
    await word("to").hover();
    await page.mouse.up();
    await page.keyboard.press("x");
    expect(await page.getByRole("textbox", { name: "Edit words" }).count()).toBe(0);
    // Back onto the anchor: one word.
    await word("going").hover();
    await page.mouse.down();
    await word("to").hover();
    await word("going").hover();
    await page.mouse.up();
    expect(await page.locator("[data-selected]").allTextContents()).toEqual(["going"]);
    await view.press("g");
    const editor = page.getByRole("textbox", { name: "Edit words" });
    await expect.poll(() => editor.inputValue()).toBe("g");
    await page.keyboard.type("oing");
    await page.keyboard.press("Enter");
    expect((await screens((s) => s.rangeWords()))[2]).toEqual(RANGE[2]);
  });

  test("a phrase retyped over three words keeps every word, the others hidden and marked", async () => {
    await word("new").dblclick();
    // Select new york city by drag, then edit.
    await page.keyboard.press("Escape");
    await word("new").hover();
    await page.mouse.down();
    await word("city").hover();
    await page.mouse.up();
    await page.getByRole("button", { name: "Edit" }).click();
    const editor = page.getByRole("textbox", { name: "Edit words" });
    expect(await editor.inputValue()).toBe("new york city");
    await editor.fill("NYC");
    await editor.press("Enter");
    const range = await screens((s) => s.rangeWords());
    expect(range).toHaveLength(RANGE.length);
    expect(range.slice(4, 7)).toEqual([
      { text: "NYC", start: 2, end: 3.4, originalText: "new york city" },
      { ...RANGE[5], deleted: true },
      { ...RANGE[6], deleted: true },
    ]);
    const clip = (await screens((s) => s.clipWords()))[0];
    expect(clip.slice(2, 5).map((w) => [w.text, w.deleted ?? false])).toEqual([
      ["NYC", false],
      ["york", true],
      ["city", true],
    ]);
    expect(await page.locator('[data-hidden="true"]').allTextContents()).toEqual(["york", "city"]);
    expect(await word("NYC").getAttribute("title")).toBe('Originally: "new york city"');

    // Clicking the middle... of two hidden words selects the run, and Restore brings them back.
    await word("york").click();
    expect(await page.locator("[data-selected]").allTextContents()).toEqual(["york", "city"]);
    await page.getByRole("button", { name: "Restore" }).click();
    expect((await screens((s) => s.rangeWords())).filter((w) => w.deleted)).toEqual([]);
  });

  test("clicking the middle of three hidden words selects all three", async () => {
    await word("going").hover();
    await page.mouse.down();
    await word("new").hover();
    await page.mouse.up();
    await page.keyboard.press("Delete");
    expect(await screens((s) => s.toasts())).toContain("Removed 3 words from captions");
    await word("to").click();
    expect(await page.locator("[data-selected]").allTextContents()).toEqual(["going", "to", "new"]);
    expect(await page.getByRole("button", { name: "Edit" }).count()).toBe(0);
    // Ctrl+Z undoes the hide.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+z");
    expect(await screens((s) => s.rangeWords())).toEqual(RANGE);
  });

  test("emptying the editor hides the words and counts those that were visible", async () => {
    await word("york").click();
    await word("york").hover();
    await page.mouse.down();
    await word("city").hover();
    await page.mouse.up();
    await page.keyboard.press("Delete");
    await word("new").hover();
    await page.mouse.down();
    await word("now").hover();
    await page.mouse.up();
    await page.keyboard.press("Enter");
    const editor = page.getByRole("textbox", { name: "Edit words" });
    expect(await editor.inputValue()).toBe("new now");
    await editor.fill("  ");
    await editor.press("Enter");
    expect(await screens((s) => s.toasts())).toEqual([
      "Removed 2 words from captions",
      "Removed 2 words from captions",
    ]);
    const range = await screens((s) => s.rangeWords());
    expect(range.map((w) => w.deleted ?? false)).toEqual([
      false,
      false,
      false,
      false,
      true,
      true,
      true,
      true,
      false,
      false,
    ]);

    // The save waits for the clock, then writes the whole list.
    expect(host.callsOf("local_record_put")).toEqual([]);
    await screens((s) => s.runTimers());
    const put = await host.waitForCall("local_record_put");
    expect(put.args).toMatchObject({ namespace: "trovel-range-words", key: "p1", projectId: "p1" });
    expect(put.args.payload).toEqual(range);
  });
});
