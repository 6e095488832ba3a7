// A whole clip session in the real program under Xvfb: a new project, the
// source picked in the system file dialog, a 60 s range cut, its audio made
// into the speech WAV natively (vocal isolation off), transcribed by the test
// build's stand-in recogniser, analysed with generated vision models, and the
// preview's clips; a reload during transcription resumes it, and AI clips
// written through halvex-mcp show up in the open session.
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { PROGRAM, desktopUnavailable, startDesktop, type Desktop, type Session } from "./support/desktop";
import { callMcpTool } from "./support/mcp";
import { REPO_DIR } from "./support/paths";
import { makeSourceVideo, shellInvoke, untilShown as untilShownIn } from "./support/sessionPage";

const missing = desktopUnavailable() ?? (existsSync("/usr/bin/xdotool") ? null : "xdotool is not installed");
if (missing) console.warn(`skipping the real-program session run: ${missing}`);

let desktop: Desktop;
let app: Session;
let dir = "";
let source = "";
let gate = "";
let gateFd = -1;

beforeAll(async () => {
  if (missing) return;
  dir = mkdtempSync(path.join(tmpdir(), "halvex-session-run-"));
  source = path.join(dir, "talk.mp4");
  makeSourceVideo(source);
  // The program reads its vision models beside itself: a link to the built
  // program in a folder that holds the generated ones.
  const bin = path.join(dir, "bin");
  const models = path.join(bin, "resources", "models", "trovel-vision");
  mkdirSync(models, { recursive: true });
  try {
    linkSync(PROGRAM, path.join(bin, "halvex"));
  } catch {
    copyFileSync(PROGRAM, path.join(bin, "halvex"));
    chmodSync(path.join(bin, "halvex"), 0o755);
  }
  const generated = path.join(dir, "generated");
  execFileSync("/usr/bin/python3", [path.join(REPO_DIR, "tests", "support", "onnx_models.py"), generated]);
  renameSync(path.join(generated, "face.onnx"), path.join(models, "scrfd_10g_bnkps.onnx"));
  renameSync(path.join(generated, "yolox.onnx"), path.join(models, "yolox_s.onnx"));
  renameSync(path.join(generated, "movenet.onnx"), path.join(models, "movenet_multipose_lightning.onnx"));
  writeFileSync(
    path.join(models, "coco80.txt"),
    ["person", ...Array.from({ length: 79 }, (_, i) => `class${i + 1}`)].join("\n") + "\n",
  );
  // The stand-in recogniser needs the model folder to hold the files, not real ones.
  const speech = path.join(dir, "parakeet");
  mkdirSync(speech);
  for (const f of ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"])
    writeFileSync(path.join(speech, f), "x");
  // Each chunk the recogniser hears waits for one byte here.
  gate = path.join(dir, "gate");
  execFileSync("mkfifo", [gate]);
  gateFd = openSync(gate, "r+");
  desktop = await startDesktop({
    program: path.join(bin, "halvex"),
    env: { HALVEX_SPEECH_RECOGNIZER: "fake", HALVEX_SPEECH_GATE: gate, PARAKEET_MODEL_DIR: speech },
  });
  app = await desktop.startProgram();
}, 180_000);
afterAll(async () => {
  // A recogniser still waiting at the gate lets go.
  if (gateFd >= 0) release(64);
  await desktop?.stop();
  if (gateFd >= 0) closeSync(gateFd);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Lets `chunks` decodes of the recogniser go on. The test holds the FIFO
// open throughout: bytes not yet read outlive the recogniser that was
// reading (a FIFO nobody holds open drops them).
function release(chunks: number) {
  writeSync(gateFd, Buffer.alloc(chunks, 1));
}

const invoke = <T>(command: string, args: unknown) => shellInvoke<T>(app, command, args);
const untilShown = (predicate: string, timeoutMs?: number) => untilShownIn(app, desktop, predicate, timeoutMs);

const shows = (text: string) => `document.body.innerText.includes(${JSON.stringify(text)})`;
const button = (label: string) =>
  `[...document.querySelectorAll("button")].find((b) => b.textContent === ${JSON.stringify(label)} && !b.disabled)`;

async function clickButton(label: string) {
  await untilShown(`!!${button(label)}`);
  await app.execute(`${button(label)}.click()`);
}

// The element's text field, typed into as a user would.
async function type(css: string, text: string, { enter = false } = {}) {
  await untilShown(`document.querySelector(${JSON.stringify(css)})`);
  // Brought to the middle of the view first: a bar fixed over the page's
  // edge would otherwise take the click.
  await app.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: "center" })`, css);
  const field = await app.find(css);
  await app.click(field);
  const length = await app.execute<number>(`return document.querySelector(arguments[0]).value.length`, css);
  // Enter applies a typed value where a field waits for it.
  await app.command("POST", `/element/${field}/value`, {
    text: "\uE010" + "\uE003".repeat(length) + text + (enter ? "\uE007" : ""),
  });
}

test.skipIf(missing)(
  "new project to preview in the real program, a reload during transcription, and AI clips from halvex-mcp",
  async () => {
    await untilShown(`document.querySelector('[data-testid="title-bar"]')`);
    // No vocal isolation: the speech WAV is the range's own audio.
    await app.execute(
      `localStorage.setItem("trovel:settings:v2", JSON.stringify({ transcription: { engine: "parakeet", isolateVocals: "off" } }))`,
    );
    // A fresh home lists no project and shows the set-up checklist (no vocal
    // model): the first project comes in through the store, the second through the dialog.
    const now = new Date().toISOString();
    await invoke("local_project_put", {
      ownerId: "halvex-local-workspace-v1",
      project: {
        id: "0b3e5d1c-2f4a-4b6c-8d9e-1a2b3c4d5e6f",
        name: "Seeded",
        projectType: "trovel",
        createdAt: now,
        updatedAt: now,
      },
    });
    await app.command("POST", "/refresh", {});
    await clickButton("New clip project");
    await type('input[placeholder="e.g. Podcast episode 12"]', "Desk talk");
    await clickButton("Create project");
    await untilShown(`/^\\/trovel\\/[0-9a-f-]{36}$/.test(location.pathname)`);
    const id = new URL(await app.url()).pathname.split("/")[2];
    const data = path.join(desktop.home, "Documents", "Halvex", "projects", id, "data");

    // The source through the system file dialog, typed in as a path.
    await clickButton("Choose video");
    const chooser = (await desktop.xTool(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Open$"]))
      .trim()
      .split("\n")[0];
    await desktop.xTool(["xdotool", "windowactivate", "--sync", chooser]);
    // Out of the recent files (where a typed path is not taken) into the home
    // folder, then the path into the location field.
    await desktop.xTool(["xdotool", "key", "--clearmodifiers", "alt+Home"]);
    await desktop.xTool(["xdotool", "key", "--clearmodifiers", "ctrl+l"]);
    await desktop.xTool(["xdotool", "type", "--delay", "10", source]);
    await desktop.xTool(["xdotool", "key", "Return"]);

    await untilShown(`document.querySelector('[data-testid="range-picker"]')`);
    await type('input[name="range-start"]', "30", { enter: true });
    await type('input[name="range-end"]', "90", { enter: true });
    await clickButton("Confirm range");
    const rangeChosen = Date.now();

    // The range cut, then the speech WAV made natively from its AAC audio.
    await untilShown(shows("Loading speech model") + " || " + shows("Transcribing with"), 90_000);
    const audioReady = Date.now();
    expect(JSON.parse(readFileSync(path.join(data, "trim_metadata.json"), "utf8"))).toMatchObject({
      clipStart: 30,
      clipEnd: 90,
    });
    const wav = path.join(data, "transcribe-audio.wav");
    const probe = JSON.parse(
      execFileSync("ffprobe", [
        "-v",
        "error",
        "-show_entries",
        "stream=codec_name,sample_rate,channels:format=duration",
        "-of",
        "json",
        wav,
      ]).toString(),
    );
    expect(probe.streams[0]).toMatchObject({ codec_name: "pcm_s16le", sample_rate: "16000", channels: 1 });
    expect(Number(probe.format.duration)).toBeGreaterThan(59.5);
    expect(Number(probe.format.duration)).toBeLessThan(61);

    // The recogniser waits at the gate: a reload now comes during transcription.
    await app.command("POST", "/refresh", {});
    await untilShown(shows("Resuming transcription…"));
    // When the page first shows each later stage, on its own frames.
    await app.execute(`
    const marks = (window.__stageMarks = {});
    const texts = ["Detecting faces", "Analyzing motion", "Building AutoFlip", "Scanning video keyframes"];
    (function look() {
      const body = document.body.innerText;
      for (const t of texts) if (!(t in marks) && body.includes(t)) marks[t] = Date.now();
      if (document.querySelector('[data-testid="clip-list"] li')) return void (marks.preview = Date.now());
      requestAnimationFrame(look);
    })();`);
    const released = Date.now();
    // The first run's chunk and the resumed run's (a spare few do no harm).
    release(8);

    await untilShown(`document.querySelectorAll('[data-testid="clip-list"] li').length > 0`, 120_000);
    const shown = Date.now();
    const steps = await invoke<{ stepKey: string; status: string }[]>("local_record_get", {
      namespace: "trovel-pipeline-steps",
      key: id,
    });
    expect(steps.map((s) => `${s.stepKey}:${s.status}`).sort()).toEqual([
      "analyze_faces:completed",
      "analyze_subjects:completed",
      "confirm_range:completed",
      "preview_ready:completed",
      "transcribe:completed",
    ]);
    expect(existsSync(path.join(data, "smart_crop_analysis.json"))).toBe(true);
    const marks = await app.execute<Record<string, number>>("return window.__stageMarks");
    // The stand-in recogniser's words are the project's transcript.
    const transcript = callMcpTool<{ wordCount: number; words: { text: string }[] }>(
      desktop,
      "get_project_transcript",
      { projectId: id },
    );
    expect(transcript.wordCount).toBeGreaterThan(60);
    expect(transcript.words[0].text).toMatch(/^word\d+$/);

    // An agent writes AI clips through the console program while the MCP tab is open.
    await clickButton("MCP");
    await untilShown(shows("No AI clips yet"));
    callMcpTool(desktop, "patch_ai_clips", {
      projectId: id,
      mode: "overwrite",
      clips: [{ label: "Agent pick", segments: [{ wordStartIdx: 4, wordEndIdx: 17 }] }],
    });
    const written = Date.now();
    await untilShown(shows("Agent pick"), 10_000);
    const pickedUp = Date.now() - written;
    // The page polls every 500 ms; the driver's own round trips come on top.
    expect(pickedUp).toBeLessThan(2000);

    const analysing = Math.min(...["Detecting faces", "Analyzing motion"].map((t) => marks[t] ?? Infinity));
    const clipping = Math.min(...["Building AutoFlip", "Scanning video keyframes"].map((t) => marks[t] ?? Infinity));
    const total = audioReady - rangeChosen + (shown - released);
    const share = (ms: number) => `${ms} ms (${Math.round((100 * ms) / total)} %)`;
    console.info(
      `[session-run timing] 60 s range chosen -> preview ${total} ms, the reload and the gate wait left out: ` +
        `snap+cut+speech WAV ${share(audioReady - rangeChosen)}, transcription ${share(analysing - released)}, ` +
        `face and subject analysis ${share(clipping - analysing)}, reframe track+clips+preview ${share(shown - clipping)}; ` +
        `AI clip pick-up ${pickedUp} ms`,
    );
  },
  420_000,
);
