// The clip session in the real program under Xvfb: a project whose source is
// an ffmpeg-made video opens on the range picker; confirming the range snaps
// it to a key frame and cuts it into the project's data folder with the
// program's own commands, then hands the range video to the native audio
// preparation job (no compressed audio is decoded in the web view).
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { desktopUnavailable, projectDataDir, startDesktop, type Desktop, type Session } from "./support/desktop";
import { makeSourceVideo, shellInvoke, untilShown as untilShownIn } from "./support/sessionPage";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program session test: ${missing}`);

let desktop: Desktop;
let app: Session;
let dir = "";
let source = "";

beforeAll(async () => {
  if (missing) return;
  dir = mkdtempSync(path.join(tmpdir(), "halvex-session-desktop-"));
  source = path.join(dir, "source.mp4");
  makeSourceVideo(source);
  desktop = await startDesktop();
  app = await desktop.startProgram();
}, 120_000);
afterAll(async () => {
  await desktop?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const invoke = <T>(command: string, args: unknown) => shellInvoke<T>(app, command, args);
const untilShown = (predicate: string, timeoutMs = 30_000) => untilShownIn(app, desktop, predicate, timeoutMs);

test.skipIf(missing)(
  "a saved source opens on the range picker; confirming snaps and cuts the range into project data and prepares its audio natively",
  async () => {
    await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`);
    const id = "5d1c0f9e-8a43-4c7e-9f0a-2b6d3e4f5a61";
    const now = new Date().toISOString();
    await invoke("local_project_put", {
      ownerId: "halvex-local-workspace-v1",
      project: {
        id,
        name: "Desk",
        description: null,
        status: "draft",
        projectType: "trovel",
        createdAt: now,
        updatedAt: now,
        user: null,
        videos: [],
        storageLocation: "local",
        localDirectoryPath: null,
        metadata: { version: 1, stage: "trimming", sourceMediaFileId: "m1", clipStart: 31, clipEnd: 91 },
      },
    });
    await invoke("local_record_put", {
      namespace: "project-state",
      key: id,
      projectId: id,
      payload: {
        mediaFiles: [
          {
            id: "m1",
            fileType: "video",
            name: "source.mp4",
            relativePath: "source.mp4",
            storageType: "filesystem",
            duration: 120,
            fileSizeBytes: 0,
            width: 320,
            height: 180,
            metadata: { type: "video/mp4", resolution: "320x180", sourceNativePath: source },
          },
        ],
      },
    });
    await app.command("POST", "/url", { url: new URL(`/trovel/${id}`, await app.url()).href });
    await untilShown(`document.querySelector('[data-testid="range-picker"]')`);
    const started = Date.now();
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent === "Confirm range").click()`,
    );

    // The range cut is the program's own work: the snapped range lands in the
    // project's data folder with its trim record.
    const data = projectDataDir(desktop, id);
    const record = path.join(data, "trim_metadata.json");
    const deadline = Date.now() + 60_000;
    while (!existsSync(record)) {
      if (Date.now() > deadline) throw new Error(`no trim record in ${data}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    console.info(`[session-desktop] confirm -> range cut in project data: ${Date.now() - started} ms`);
    expect(JSON.parse(readFileSync(record, "utf8"))).toMatchObject({ clipStart: 30, clipEnd: 91 });
    const clip = path.join(data, "clip-trimmed.mp4");
    const duration = Number(
      execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip]).toString(),
    );
    expect(duration).toBeGreaterThan(60);
    expect(duration).toBeLessThan(62);

    // Vocal isolation is on by default and this home has no separation model:
    // the native preparation job answers with the model's own text, which the
    // page shows as the failed transcription step (unprefixed, unlike an
    // engine job's); the page wrote no WAV itself.
    const noModel = "Vocals isolation model is not installed. Download it in transcription settings.";
    await untilShown(`document.body.innerText.includes(${JSON.stringify(noModel)})`, 60_000);
    const steps = await invoke<{ stepKey: string; status: string; error?: string }[]>("local_record_get", {
      namespace: "trovel-pipeline-steps",
      key: id,
    });
    expect(steps.find((s) => s.stepKey === "transcribe")).toMatchObject({ status: "failed", errorMessage: noModel });
    expect(existsSync(path.join(data, "transcribe-audio.wav"))).toBe(false);
  },
  180_000,
);
