// The clip session in the real program under Xvfb: a project whose source is
// an ffmpeg-made video opens on the range picker; confirming the range snaps
// it to a key frame and cuts it into the project's data folder with the
// program's own commands, then hands the range video to the native audio
// preparation job (no compressed audio is decoded in the web view). Media
// commands handed a FIFO through the page's host answer at once, and leave
// the program's blocking work free for the next command.
import { execFileSync } from "node:child_process";
import { closeSync, constants, existsSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { desktopUnavailable, projectDataDir, startDesktop, type Desktop, type Session } from "./support/desktop";
import { seedRangeProject } from "./support/projectSeed";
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
    await seedRangeProject(app, id, "Desk", source, { clipStart: 31, clipEnd: 91 });
    await app.command("POST", "/url", { url: new URL(`/trovel/${id}`, await app.url()).href });
    await untilShown(`document.querySelector('[data-testid="range-picker"]')`);
    const started = Date.now();
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent === "Continue with this range").click()`,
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
    // the native preparation job answers "not found" with the model's own
    // text, which the page shows after the sentence of that kind as the failed
    // transcription step (unprefixed, unlike an engine job's); the page wrote
    // no WAV itself.
    const noModel =
      "A model or file this step needs is missing. Install the speech models in Settings, or choose the video again if it was moved, then resume this step. (Vocals isolation model is not installed. Download it in transcription settings.)";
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

// Twenty media commands naming a FIFO, sent at once through the page's host:
// each answers within seconds with the reader's refusal, and an ordinary
// command on the same blocking work still answers after them. Calls that
// would wait are timed out in the page, and the FIFO's other end is opened
// afterwards, so a failure shows instead of leaving the program stuck.
test.skipIf(missing)(
  "media commands naming a FIFO answer at once and an ordinary command still answers after twenty of them",
  async () => {
    await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`);
    const fifo = path.join(dir, "pipe.mp4");
    execFileSync("mkfifo", [fifo]);
    try {
      const text = await app.executeAsync<string>(
        `const done = arguments[arguments.length - 1];
         const fifo = arguments[0];
         const timed = (call, ms) => {
           const started = performance.now();
           return Promise.race([
             call.then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: String((e && e.message) || e) })),
             new Promise((resolve) => setTimeout(() => resolve({ timedOut: true }), ms)),
           ]).then((r) => ({ ...r, ms: Math.round(performance.now() - started) }));
         };
         const invoke = (command, args) => window.__HALVEX_SHELL__.invoke(command, args);
         const calls = [];
         for (let i = 0; i < 20; i++) {
           const [command, args] = i % 2
             ? ["extract_trovel_segment", { filePath: fifo, startTime: 0, endTime: 1 }]
             : ["snap_trovel_to_keyframe", { filePath: fifo, startTime: 5 }];
           calls.push(timed(invoke(command, args), 5000).then((r) => ({ command, ...r })));
         }
         Promise.all(calls)
           .then((fifoCalls) =>
             timed(invoke("read_trovel_export_file_bytes", { projectId: "p-ordinary", fileName: "none.mp4" }), 8000)
               .then((ordinary) => done(JSON.stringify({ fifoCalls, ordinary }))));`,
        fifo,
      );
      const { fifoCalls, ordinary } = JSON.parse(text) as {
        fifoCalls: { command: string; ok?: boolean; error?: string; timedOut?: boolean; ms: number }[];
        ordinary: { ok?: boolean; error?: string; timedOut?: boolean; ms: number };
      };
      console.info(
        `[session-desktop] FIFO calls answered in at most ${Math.max(...fifoCalls.map((c) => c.ms))} ms; ` +
          `the ordinary command after them in ${ordinary.ms} ms`,
      );
      for (const call of fifoCalls)
        expect(call, call.command).toMatchObject({
          ok: false,
          error: "Cannot open video: Not a regular file: pipe.mp4",
        });
      expect(ordinary).toMatchObject({ ok: false, error: "Export file not found: none.mp4" });
    } finally {
      // Frees any call still waiting in the FIFO's open.
      for (let i = 0; i < 40; i++) {
        try {
          closeSync(openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK));
        } catch {
          break;
        }
      }
      rmSync(fifo, { force: true });
    }
  },
  60_000,
);
