// The rendered picture in the real program: a moving source rendered in two
// formats, with captions on and off, with the planes asked for (the default)
// and the canvas asked for; every output frame is compared with the same
// source frame cropped and scaled by FFmpeg.
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { bundleFixture } from "./support/browserBundle";
import { desktopUnavailable, runBundle, startDesktop, type Desktop, type Session } from "./support/desktop";
import {
  comparePicture,
  makePictureSource,
  PICTURE_CASES,
  pictureFailures,
  pictureCase,
  summary,
} from "./support/picture";

type Fixture = typeof import("./fixtures/desktopRender");
const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program picture test: ${missing}`);

let desktop: Desktop;
let app: Session;
let source: string;

beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  source = path.join(desktop.home, "moving.mp4");
  makePictureSource(source);
  const bundle = await bundleFixture("desktopRender.ts", "HxDesk");
  app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await app.command("POST", "/timeouts", { script: 300_000 });
  await runBundle(app, bundle, "HxDesk", { styles: true });
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
});

const projectId = crypto.randomUUID();

test.skipIf(missing).each(PICTURE_CASES)(
  "%s: every frame is its source frame reframed",
  async (_name, c) => {
    const r = await app.executeAsync<{ ok: Awaited<ReturnType<Fixture["renderPicture"]>> } | { error: string }>(
      `const done = arguments[arguments.length - 1]; window.HxDesk.renderPicture(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, ${JSON.stringify(c)}).then((ok) => done({ ok }), (e) => done({ error: String(e) }));`,
    );
    if ("error" in r) throw new Error(`${r.error}\n${desktop.output.text.slice(-3000)}`);
    const { filePath, diagnostics, captions } = r.ok;
    const want = pictureCase(filePath, source, c, captions);
    // The program mends WebKit's encoder input, so asked for planes every
    // frame is built in planes and handed to the encoder as it is; asked for
    // the canvas, every frame is drawn there.
    expect(diagnostics.planarFrames, "frames built in planes").toBe(c.canvas ? 0 : want.count);
    expect(diagnostics.pixelFrames, "frames put on the canvas as pixels").toBe(0);
    expect(diagnostics.canvasSkipped).toBe(!c.canvas);
    const report = comparePicture(want);
    expect(pictureFailures(want, report), summary(report)).toEqual([]);
  },
  120_000,
);
