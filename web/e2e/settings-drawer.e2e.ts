import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { bundleFixture, type BrowserBundle } from "./support/browserBundle";
import { openScreenPage } from "./support/screenPage";

let browser: Browser;
let bundle: BrowserBundle;
beforeAll(async () => {
  bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

async function open(imagePath: string | null): Promise<Page> {
  const { page } = await openScreenPage(browser, bundle);
  page.setDefaultTimeout(5000);
  await page.evaluate((p) => (window as any).HxScreens.mountDrawer(p), imagePath);
  return page;
}
const settings = (page: Page) => page.evaluate(() => (window as any).HxScreens.drawer.settings);

test("captions off keeps the preset; the drawer closes on leaving the preview and stays closed", async () => {
  const page = await open(null);
  await page.getByRole("button", { name: "Captions" }).click();
  await page
    .getByRole("option", { name: /^Use .* caption preset$/ })
    .nth(2)
    .click();
  const chosen = (await settings(page)).captions.presetId;
  await page.getByRole("option", { name: "Disable captions" }).click();
  expect((await settings(page)).captions).toMatchObject({ enabled: false, presetId: chosen });
  await page.getByRole("button", { name: "3 words per caption" }).click();
  expect((await settings(page)).captions.wordsPerGroup).toBe(3);

  await page.evaluate(() => (window as any).HxScreens.drawer.setPreviewVisible(false));
  expect(await page.locator("#trovel-settings-drawer").count()).toBe(0);
  await page.evaluate(() => (window as any).HxScreens.drawer.setPreviewVisible(true));
  expect(await page.getByRole("button", { name: "Captions" }).count()).toBe(1);
  expect(await page.locator("#trovel-settings-drawer").count()).toBe(0);
  await page.close();
});

test.each([
  ["an object URL is revoked", "blob:http://halvex.screen.test/logo", ["blob:http://halvex.screen.test/logo"]],
  ["a native path is only forgotten", "/home/u/logo.png", []],
])("removing a logo: %s", async (_n, imagePath, revoked) => {
  const page = await open(imagePath);
  await page.getByRole("button", { name: "Branding" }).click();
  expect(await page.locator("[data-logo-line]").textContent()).toBe(imagePath.split("/").pop());
  await page.getByRole("slider", { name: "Size" }).fill("30");
  expect((await settings(page)).branding.logoWidthRatio).toBeCloseTo(0.3, 9);
  await page.getByRole("button", { name: "Remove" }).click();
  expect((await settings(page)).branding.imagePath).toBeNull();
  expect(await page.locator("[data-logo-line]").textContent()).toBe("No logo selected");
  expect(await page.evaluate(() => (window as any).HxScreens.drawer.revoked)).toEqual(revoked);
  await page.getByRole("button", { name: "Close branding settings" }).click();
  expect(await page.locator("#trovel-settings-drawer").count()).toBe(0);
  await page.close();
});
