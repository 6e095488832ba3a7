// A render run in the real program: two clips in two formats of a source
// with a 70-character CJK name land as four files in the project's exports
// folder and four export rows, the vertical ones also listed by halvex-mcp.
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { bundleFixture } from "./support/browserBundle";
import {
  desktopUnavailable,
  projectDataDir,
  runBundle,
  startDesktop,
  type Desktop,
  type Session,
} from "./support/desktop";
import { makeTestVideo } from "./support/media";
import { listExports } from "./support/mcp";

type Fixture = typeof import("./fixtures/renderRunPage");
const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program render-run test: ${missing}`);

// 70 characters of three UTF-8 bytes each: too long for a file name with
// the rest of an export's name.
const CJK_NAME = "字".repeat(70) + ".mp4";

let desktop: Desktop;
let app: Session;
let source: string;

beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  source = path.join(desktop.home, "source.mp4");
  makeTestVideo(source, { width: 1280, height: 720, rate: 30, seconds: 4 });
  const bundle = await bundleFixture("renderRunPage.ts", "HxRun");
  app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await runBundle(app, bundle, "HxRun");
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
});

test.skipIf(missing)(
  "two clips in two formats of a source with a long CJK name: four files in exports and four export rows",
  async () => {
    const projectId = crypto.randomUUID();
    const clips = [
      { index: 0, startSec: 0, endSec: 1.5, signature: "sig-a" },
      { index: 1, startSec: 2, endSec: 3, signature: "sig-b" },
    ];
    const outcome = await app
      .executeAsync<{ ok: Awaited<ReturnType<Fixture["run"]>> } | { error: string }>(
        `const done = arguments[arguments.length - 1]; window.HxRun.runInProgram(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, ${JSON.stringify(clips)}, ["vertical-short", "instagram"], ${JSON.stringify(CJK_NAME)}).then((ok) => done({ ok }), (e) => done({ error: String(e) }));`,
      )
      .then((r) => {
        if ("error" in r) throw new Error(r.error);
        return r.ok;
      });
    expect(outcome.error).toBeNull();
    expect(outcome.result).toBe("completed");
    expect(outcome.pendingAfterRun).toBe(0);

    const dir = path.join(projectDataDir(desktop, projectId), "exports");
    const names = readdirSync(dir).sort();
    expect(names).toHaveLength(4);
    // Cut on a character boundary within 200 bytes, the clip and format kept.
    for (const n of names) {
      expect(Buffer.byteLength(n)).toBeLessThanOrEqual(200);
      expect(n).toMatch(/^字+-clip-0[12]-[a-z-]+-\d{8}-\d{6}(-\d+)?\.mp4$/);
    }
    expect(names.sort()).toEqual(outcome.history.map((e) => String(e.fileName)).sort());
    for (const e of outcome.history) expect(statSync(path.join(dir, String(e.fileName))).size).toBe(e.fileSize);

    const ids = outcome.history.map((e) => e.id).sort();
    const rows = await app.executeAsync<{ id: string }[]>(
      `const done = arguments[arguments.length - 1]; window.HxRun.exportRows(${JSON.stringify(projectId)}).then(done, (e) => done([{ id: String(e) }]));`,
    );
    expect(rows.map((r) => r.id).sort()).toEqual(ids);
    // halvex-mcp lists the short-form ones: the vertical outputs.
    const listed = listExports(desktop).filter((r) => r.projectId === projectId);
    expect(listed.map((r) => r.exportId).sort()).toEqual(
      outcome.history
        .filter((e) => e.formatId === "vertical-short")
        .map((e) => e.id)
        .sort(),
    );
  },
  180_000,
);
