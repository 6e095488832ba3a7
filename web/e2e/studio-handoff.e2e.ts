// The hand-off against the real program: the manifest is staged through the
// program's commands and its local HTTP server serves it back.
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, expect, test } from "vitest";
import { defaultSettings } from "../src/session/settings";
import { buildStudioManifest, runStudioHandoff, type HandoffDeps } from "../src/session-screens/studioHandoff";
import { desktopUnavailable, startDesktop, type Desktop, type Session } from "./support/desktop";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program hand-off test: ${missing}`);

let desktop: Desktop;
let app: Session;
beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
});
afterAll(async () => {
  await desktop?.stop();
});

// A command of the program, called from its page.
async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const answer = await app.executeAsync<{ ok: boolean; value?: T; error?: string }>(
    `const done = arguments[arguments.length - 1];
     window.__HALVEX_SHELL__.invoke(arguments[0], arguments[1] ?? {}).then(
       (value) => done({ ok: true, value }),
       (e) => done({ ok: false, error: String(e && e.message ? e.message : e) }));`,
    command,
    args ?? null,
  );
  if (!answer.ok) throw new Error(answer.error);
  return answer.value as T;
}

test.skipIf(missing)("the staged manifest is served by the studio-import route", async () => {
  const projectId = randomUUID();
  // Stands in for the trimmed range the session wrote.
  await invoke("write_trovel_project_data_file", { projectId, fileName: "clip-trimmed.mp4", contents: "not a video" });
  const manifest = buildStudioManifest({
    clip: {
      startSec: 2,
      endSec: 4,
      segments: [{ startSec: 2, endSec: 4 }],
      words: [{ text: "hello", start: 0, end: 0.5 }],
      captionGroups: [],
    },
    settings: defaultSettings(),
    analysis: null,
    disabledRegionIds: new Set(),
    sourceSize: { width: 1920, height: 1080 },
  });
  const opened: string[] = [];
  const warnings: string[] = [];
  const deps: HandoffDeps = {
    invoke,
    open: async (url) => void opened.push(url),
    randomUUID,
    editorBase: "https://studio.example",
    onProgress: () => {},
    warn: (m) => void warnings.push(m),
  };
  const out = await runStudioHandoff(projectId, manifest, deps);
  // The stand-in file cannot be cut: the full range goes.
  expect(warnings).toContain("studio: clip cut failed, sending full range");
  const url = new URL(opened[0]);
  const port = Number(url.searchParams.get("trovelPort"));
  expect(port).toBeGreaterThan(0);
  expect(url.searchParams.get("projectId")).toBe(projectId);

  const served = await fetch(`http://127.0.0.1:${port}/studio-import/${projectId}/${out.manifest.manifestFileName}`);
  expect(served.status).toBe(200);
  const body = (await served.json()) as Record<string, unknown>;
  expect(body).toMatchObject({
    version: 2,
    formatId: "vertical-short",
    manifestFileName: out.manifest.manifestFileName,
    sourceVideoFileName: "clip-trimmed.mp4",
  });
  expect((body.frameTrack as unknown[]).length).toBe(21);
  expect(String(body.projectDataDir)).toContain(projectId);
  const video = await fetch(`http://127.0.0.1:${port}/studio-import/${projectId}/clip-trimmed.mp4`);
  expect(await video.text()).toBe("not a video");
});
