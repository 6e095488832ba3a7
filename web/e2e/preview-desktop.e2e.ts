// The preview inside the real program: the range video comes through the
// media scheme, three formats are shown, and the primary canvas is drawn
// once per presented frame while it plays with captions for five seconds.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { bundleFixture } from "./support/browserBundle";
import { SCREENSHOT_DIR } from "./support/paths";
import { desktopUnavailable, runBundle, startDesktop, type Desktop, type Session } from "./support/desktop";
import { makeTestVideo } from "./support/media";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program preview test: ${missing}`);
const FORMATS = ["vertical-short", "youtube", "instagram"];
const WORDS = "the preview draws every frame with captions on top"
  .split(" ")
  .map((text, i) => ({ text, start: 1 + i * 0.55, end: 1.5 + i * 0.55 }));

let desktop: Desktop;
let app: Session;
let dir: string;
beforeAll(async () => {
  if (missing) return;
  dir = mkdtempSync(path.join(tmpdir(), "hx-preview-desktop-"));
  const video = path.join(dir, "range.mp4");
  makeTestVideo(video, { width: 640, height: 360, rate: 30, seconds: 8, pattern: "testsrc" });
  const bundle = await bundleFixture("sessionScreens.tsx", "HxScreens");
  desktop = await startDesktop();
  app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await runBundle(app, bundle, "HxScreens", { mode: "development" });
  const registered = await app.executeAsync<{ url: string; playbackUrl?: string }>(
    `const done = arguments[arguments.length - 1];
     window.__HALVEX_SHELL__.invoke("register_media_source", { path: arguments[0] }).then(done, (e) => done({ url: "", error: String(e) }));`,
    video,
  );
  expect(registered.url).not.toBe("");
  await app.execute(
    "window.HxScreens.mountPreview(arguments[0], arguments[1], arguments[2])",
    registered.playbackUrl ?? registered.url,
    FORMATS,
    WORDS,
  );
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test.skipIf(missing)("five seconds of playback: one primary draw per frame callback", async () => {
  await app.waitInPage("window.HxScreens.previewStats.primaryDraws > 0", 30_000);
  const steady = await app.steadyFrames();
  const perFrame = await app.execute<boolean>(
    "return typeof HTMLVideoElement.prototype.requestVideoFrameCallback === 'function'",
  );
  const before = await app.execute<{
    primaryDraws: number;
    secondaryDraws: number;
    presentedFrames: number;
    drawMs: number;
    frameCallbacks: number;
    at: number;
  }>("return { ...window.HxScreens.previewStats, at: performance.now() }");
  await app.click(await app.find('#hx-screen-root button[aria-label="Play"]'));
  await app.waitInPage("window.HxScreens.previewVideo().time > 6.05", 30_000);
  const after = await app.execute<typeof before>("return { ...window.HxScreens.previewStats, at: performance.now() }");
  writeFileSync(path.join(SCREENSHOT_DIR, "preview-desktop.png"), await app.screenshot());
  const seconds = (after.at - before.at) / 1000;
  const drawn = after.primaryDraws - before.primaryDraws;
  const presented = after.presentedFrames - before.presentedFrames;
  console.info(
    `[preview desktop] per-frame callbacks: ${perFrame}; ${presented} frames presented, ${drawn} primary draws, ${after.secondaryDraws - before.secondaryDraws} strip draws in ${seconds.toFixed(2)} s: ` +
      `${(presented / seconds).toFixed(1)} fps presented, ${(drawn / seconds).toFixed(1)} fps drawn, ${after.frameCallbacks - before.frameCallbacks} frame callbacks, ` +
      `${((after.drawMs - before.drawMs) / Math.max(1, drawn)).toFixed(1)} ms per draw, web view ${steady ? "steady" : "not steady"} before; load average ${execFileSync("cat", ["/proc/loadavg"]).toString().trim()}`,
  );
  expect(drawn).toBeGreaterThan(0);
  // One draw for each frame the web view called back for; how many frames
  // it calls back for is its own rendering rate, measured above.
  const callbacks = after.frameCallbacks - before.frameCallbacks;
  if (perFrame) {
    expect(drawn).toBeLessThanOrEqual(presented + 1);
    expect(Math.abs(drawn - callbacks) / callbacks).toBeLessThan(0.05);
  }
  // The media scheme's video is of another origin, so the canvases cannot be
  // read back here; the screenshot shows them.
});
