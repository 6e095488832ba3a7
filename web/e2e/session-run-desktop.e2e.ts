// A whole clip session in the real program under Xvfb: a new project, the
// source picked in the system file dialog, a 60 s range cut, its audio made
// into the speech WAV natively (vocal isolation off), transcribed by the test
// build's stand-in recogniser, analysed with generated vision models, and the
// preview's clips; a reload during transcription resumes it, and AI clips
// written through halvex-mcp show up in the open session. On the same program:
// the settings tab after a key saved in the set-up checklist, an agent's AI
// clip appended between the page's read and its own write (with the page's
// reads held, then with its write held), a face step failed on a broken model
// resumed in place on the real detector, the publish map's project
// thumbnails, and the length of a 1080i MPEG-TS in the range picker.
import { execFileSync } from "node:child_process";
import {
  closeSync,
  copyFileSync,
  existsSync,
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
import {
  desktopUnavailable,
  mirrorProgram,
  projectDataDir,
  startDesktop,
  type Desktop,
  type Session,
} from "./support/desktop";
import { callMcpTool } from "./support/mcp";
import { decodePng } from "./support/media";
import { REPO_DIR, SCREENSHOT_DIR } from "./support/paths";
import { seedProject } from "./support/projectSeed";
import { makeSourceVideo, shellInvoke, untilShown as untilShownIn } from "./support/sessionPage";

// Real face detector weights, kept outside the project: in
// HALVEX_SHARED_MODELS when set, else in shared/models beside the source tree
// or beside the folder of checkouts it lies in.
const REAL_FACE_MODEL =
  (process.env.HALVEX_SHARED_MODELS
    ? [process.env.HALVEX_SHARED_MODELS]
    : [path.join(REPO_DIR, "..", "shared", "models"), path.join(REPO_DIR, "..", "..", "shared", "models")]
  )
    .map((base) => path.join(base, "scrfd_2.5g_kps.onnx"))
    .find((file) => existsSync(file)) ?? "scrfd_2.5g_kps.onnx";

const missing = desktopUnavailable() ?? (existsSync("/usr/bin/xdotool") ? null : "xdotool is not installed");
if (missing) console.warn(`skipping the real-program session run: ${missing}`);

let desktop: Desktop;
let app: Session;
let dir = "";
let source = "";
let gate = "";
let gateFd = -1;
let models = "";
let projectId = "";

beforeAll(async () => {
  if (missing) return;
  dir = mkdtempSync(path.join(tmpdir(), "halvex-session-run-"));
  source = path.join(dir, "talk.mp4");
  makeSourceVideo(source);
  // The program reads its vision models beside itself: the built program's
  // folder mirrored into one that holds the generated ones.
  const bin = path.join(dir, "bin");
  models = path.join(bin, "resources", "models", "trovel-vision");
  mkdirSync(models, { recursive: true });
  const program = mirrorProgram(bin);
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
    program,
    env: { HALVEX_SPEECH_RECOGNIZER: "fake", HALVEX_SPEECH_GATE: gate, PARAKEET_MODEL_DIR: speech },
    keyring: true,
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

// The source through the system file dialog, typed in as a path.
async function chooseSource(file: string) {
  await clickButton("Choose video");
  const chooser = (await desktop.xTool(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Open$"]))
    .trim()
    .split("\n")[0];
  await desktop.xTool(["xdotool", "windowactivate", "--sync", chooser]);
  // Out of the recent files (where a typed path is not taken) into the home
  // folder, then the path into the location field.
  await desktop.xTool(["xdotool", "key", "--clearmodifiers", "alt+Home"]);
  await desktop.xTool(["xdotool", "key", "--clearmodifiers", "ctrl+l"]);
  await desktop.xTool(["xdotool", "type", "--delay", "10", file]);
  await desktop.xTool(["xdotool", "key", "Return"]);
}

// Loads the page at `where` anew, and waits until the new one runs.
async function goTo(where: string) {
  await app.execute(`window.__leaving = true; location.assign(arguments[0])`, where);
  // Asked in turns: a script that meets the unload fails, and is asked again.
  const deadline = Date.now() + 30_000;
  for (;;) {
    const loaded = await app
      .execute<boolean>(`return !window.__leaving && !!document.querySelector('[data-testid="title-bar"]')`)
      .catch(() => false);
    if (loaded) return;
    if (Date.now() > deadline) throw new Error(`the page never loaded ${where}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The page as the window shows it, in both themes (the page is loaded anew
// for the second; `again` brings it back to the screen to take).
async function shootBothThemes(name: string, again: () => Promise<void>, shown: string) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const theme of ["dark", "light"]) {
    if (theme === "light") {
      await app.execute(`localStorage.setItem("trovel-theme", "light")`);
      await app.command("POST", "/refresh", {});
      await again();
    }
    await app.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: "center" })`, shown);
    await app.steadyFrames();
    writeFileSync(path.join(SCREENSHOT_DIR, `${name}-${theme}.png`), await app.screenshot());
  }
  await app.execute(`localStorage.setItem("trovel-theme", "dark")`);
}

test.skipIf(missing)(
  "the settings tab shows the engine and key a fresh home's set-up checklist saved; a key test without a network and a key removal say so",
  async () => {
    await untilShown(`document.querySelector('[data-testid="setup-checklist"]')`, 60_000);
    await clickButton("OpenRouter");
    const field = await app.execute<string>(
      `return [...document.querySelectorAll("label")].find((l) => l.textContent.startsWith("OpenRouter API key")).htmlFor`,
    );
    await type(`input[id="${field}"]`, "sk-or-v1-desk9876", { enter: true });
    await untilShown(
      `JSON.parse(localStorage.getItem("trovel:settings:v2") ?? "{}").transcription?.engine === "openrouter"`,
    );
    await clickButton("Settings");
    const card = `document.querySelector('[data-testid="cloud-card-openrouter"]')`;
    await untilShown(`${card}?.innerText.includes("Key configured (••••9876)")`);
    // The engine the checklist stored, in the tab that was not open then.
    await untilShown(`[...${card}.querySelectorAll("button")].some((b) => b.textContent === "Active" && b.disabled)`);
    // This machine reaches no outside host: the test gets no answer at all.
    await app.execute(`[...${card}.querySelectorAll("button")].find((b) => b.textContent === "Test key").click()`);
    await untilShown(
      `${card}.innerText.includes("OpenRouter cannot be reached. Check the internet connection and try again.")`,
      30_000,
    );
    expect(await app.execute<string>(`return ${card}.innerText`)).not.toContain("Load failed");
    await shootBothThemes(
      "desktop-settings-cloud-key",
      async () => {
        await clickButton("Settings");
        await untilShown(`${card}?.innerText.includes("Key configured (••••9876)")`);
      },
      '[data-testid="cloud-card-openrouter"]',
    );
    await app.execute(`[...${card}.querySelectorAll("button")].find((b) => b.textContent === "Remove key").click()`);
    await untilShown(`${card}.innerText.includes("Status: No API key saved")`);
    // The installed local model takes over as the engine once the key view,
    // read again, has no key (the warning for a keyless active provider is
    // a page test, where no local model is installed).
    await untilShown(
      `[...document.querySelector('[data-testid="model-card-Parakeet"]').querySelectorAll("button")].some((b) => b.textContent === "Active")`,
    );
    expect(await app.execute<string>(`return ${card}.textContent`)).toContain("Use this model");
    await clickButton("Projects");
  },
  180_000,
);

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
    await seedProject(app, "0b3e5d1c-2f4a-4b6c-8d9e-1a2b3c4d5e6f", "Seeded", {});
    await app.command("POST", "/refresh", {});
    await clickButton("New clip project");
    await type('input[placeholder="e.g. Podcast episode 12"]', "Desk talk");
    await clickButton("Create project");
    await untilShown(`/^\\/trovel\\/[0-9a-f-]{36}$/.test(location.pathname)`);
    const id = new URL(await app.url()).pathname.split("/")[2];
    projectId = id;
    const data = projectDataDir(desktop, id);

    await chooseSource(source);

    await untilShown(`document.querySelector('[data-testid="range-picker"]')`);
    await type('input[name="range-start"]', "30", { enter: true });
    await type('input[name="range-end"]', "90", { enter: true });
    await clickButton("Continue with this range");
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

test.skipIf(missing)(
  "an AI clip an agent appends between the page's last read and the page's delete is kept",
  async () => {
    expect(projectId, "the session of the test before").not.toBe("");
    await untilShown(shows("Agent pick"));
    // From here the page's reads of the AI list wait: it keeps the list it
    // read last, with "Agent pick" alone.
    await app.execute(`
      const real = window.fetch.bind(window);
      window.__aiHeld = [];
      window.__aiHold = true;
      window.fetch = (url, init) =>
        window.__aiHold && String(url).endsWith("/local_record_get") && String(init?.body ?? "").includes(":ai")
          ? new Promise((resolve) => window.__aiHeld.push(() => resolve(real(url, init))))
          : real(url, init);`);
    await untilShown(`window.__aiHeld.length > 0`);
    callMcpTool(desktop, "patch_ai_clips", {
      projectId,
      mode: "append",
      clips: [{ label: "Agent second", segments: [{ wordStartIdx: 20, wordEndIdx: 30 }] }],
    });
    await app.execute(`document.querySelector('button[aria-label="Delete clip 1"]').click()`);
    await untilShown(`!!document.querySelector('[role="dialog"][aria-label="Delete clip 1?"]')`);
    await app.execute(
      `[...document.querySelectorAll('[role="dialog"][aria-label="Delete clip 1?"] button')].find((b) => b.textContent === "Delete").click()`,
    );
    // The page's write found the agent's append and kept it: the page shows
    // it while its reads still wait.
    await untilShown(`${shows("Agent second")} && !${shows("Agent pick")}`, 10_000);
    expect(await app.execute<number>("return window.__aiHeld.length")).toBe(1);
    await app.execute(`window.__aiHold = false; window.__aiHeld.splice(0).forEach((go) => go());`);
    const stored = await invoke<{ index: number; label?: string; segments: { wordStartIdx: number }[] }[]>(
      "local_record_get",
      { namespace: "trovel-clips", key: `${projectId}:ai` },
    );
    expect(stored.map((c) => c.label)).toEqual(["Agent second"]);
    expect(stored[0].segments[0].wordStartIdx).toBe(20);
    // The answer the agent reads back agrees.
    const read = callMcpTool<{ clips: { label?: string }[] }>(desktop, "get_ai_clips", { projectId });
    expect(read.clips.map((c) => c.label)).toEqual(["Agent second"]);
    await untilShown(`${shows("Agent second")} && !${shows("Agent pick")}`);
  },
  120_000,
);

test.skipIf(missing)(
  "an AI clip an agent appends while the page's delete is on its way to the database is kept",
  async () => {
    expect(projectId, "the session of the tests before").not.toBe("");
    // Reads that a test before held go on.
    await app.execute(`window.__aiHold = false; (window.__aiHeld ?? []).splice(0).forEach((go) => go());`);
    callMcpTool(desktop, "patch_ai_clips", {
      projectId,
      mode: "overwrite",
      clips: [
        { label: "Hook", segments: [{ wordStartIdx: 2, wordEndIdx: 9 }] },
        { label: "Payoff", segments: [{ wordStartIdx: 12, wordEndIdx: 19 }] },
      ],
    });
    await untilShown(`${shows("Hook")} && ${shows("Payoff")} && !${shows("Agent second")}`, 10_000);
    // From here the page's writes of the AI list wait until let go.
    await app.execute(`
      const real = window.fetch.bind(window);
      window.__aiWrites = [];
      window.fetch = (url, init) =>
        /\\/local_record_put(_if_unchanged)?$/.test(String(url)) && String(init?.body ?? "").includes(":ai")
          ? new Promise((resolve) => window.__aiWrites.push(() => resolve(real(url, init))))
          : real(url, init);`);
    await app.execute(`document.querySelector('button[aria-label="Delete clip 1"]').click()`);
    await untilShown(`!!document.querySelector('[role="dialog"][aria-label="Delete clip 1?"]')`);
    await app.execute(
      `[...document.querySelectorAll('[role="dialog"][aria-label="Delete clip 1?"] button')].find((b) => b.textContent === "Delete").click()`,
    );
    // The delete has left the page and waits; the agent's append lands now,
    // after the page's read and before its write.
    await untilShown(`window.__aiWrites.length === 1`);
    callMcpTool(desktop, "patch_ai_clips", {
      projectId,
      mode: "append",
      clips: [{ label: "Agent late", segments: [{ wordStartIdx: 24, wordEndIdx: 30 }] }],
    });
    await app.execute(`window.__aiWrites.shift()()`);
    // A refused write is made again on the list as the agent left it; let
    // every further write go.
    await app.execute(`
      window.__aiGo = setInterval(() => window.__aiWrites.splice(0).forEach((go) => go()), 20);`);
    await untilShown(`${shows("Payoff")} && ${shows("Agent late")} && !${shows("Hook")}`, 10_000);
    const stored = await invoke<{ index: number; label?: string; segments: { wordStartIdx: number }[] }[]>(
      "local_record_get",
      { namespace: "trovel-clips", key: `${projectId}:ai` },
    );
    expect(stored.map((c) => [c.index, c.label, c.segments[0].wordStartIdx])).toEqual([
      [1, "Payoff", 12],
      [2, "Agent late", 24],
    ]);
    const read = callMcpTool<{ clips: { label?: string }[] }>(desktop, "get_ai_clips", { projectId });
    expect(read.clips.map((c) => c.label)).toEqual(["Payoff", "Agent late"]);
    await app.execute(`clearInterval(window.__aiGo)`);
  },
  120_000,
);

test.skipIf(missing)(
  "a face step that failed in a new project resumes in place once a working model is there",
  async () => {
    const face = path.join(models, "scrfd_10g_bnkps.onnx");
    const kept = path.join(dir, "scrfd_10g_bnkps.onnx.good");
    renameSync(face, kept);
    // A model that loads but answers none of the detector's outputs.
    copyFileSync(path.join(dir, "generated", "identity.onnx"), face);
    try {
      await goTo("/trovel");
      await clickButton("New clip project");
      await type('input[placeholder="e.g. Podcast episode 12"]', "Broken faces");
      await clickButton("Create project");
      await untilShown(`/^\\/trovel\\/[0-9a-f-]{36}$/.test(location.pathname)`);
      const id = new URL(await app.url()).pathname.split("/")[2];
      await chooseSource(source);
      await untilShown(`document.querySelector('[data-testid="range-picker"]')`);
      await type('input[name="range-start"]', "10", { enter: true });
      await type('input[name="range-end"]', "25", { enter: true });
      await clickButton("Continue with this range");
      release(8);
      await untilShown(`${shows("Something went wrong")} && !!${button("Resume this step")}`, 120_000);
      // The model runtime's own words come after a sentence of ours.
      const said = await app.execute<string>("return document.body.innerText");
      expect(said).toMatch(/Face and subject analysis could not run: [^\n]*\. \(Missing output /);
      const failed = await invoke<{ stepKey: string; status: string }[]>("local_record_get", {
        namespace: "trovel-pipeline-steps",
        key: id,
      });
      expect(failed.find((s) => s.stepKey === "analyze_faces")?.status).toBe("failed");
      expect(failed.find((s) => s.stepKey === "transcribe")?.status).toBe("completed");

      // A working model in place, then the button: the step runs again on
      // this page, showing its progress, and never falls back to the start.
      // The real detector when its weights are here (made to take a batch,
      // in the test's own folder), else the generated one.
      if (existsSync(REAL_FACE_MODEL)) {
        execFileSync("/usr/bin/python3", [
          path.join(REPO_DIR, "tests", "support", "onnx_models.py"),
          "--batch-face",
          REAL_FACE_MODEL,
          face,
        ]);
      } else {
        console.warn(`no real face weights at ${REAL_FACE_MODEL}: the generated face model stands in`);
        renameSync(kept, face);
      }
      await app.execute(`
        const seen = (window.__resumeSeen = { stages: [], progress: false });
        (function look() {
          const stage = document.querySelector('[data-testid="session-stage"]')?.dataset.stage;
          if (stage && seen.stages.at(-1) !== stage) seen.stages.push(stage);
          if (document.querySelector('[role="progressbar"]')) seen.progress = true;
          if (document.querySelector('[data-testid="clip-list"] li')) return;
          requestAnimationFrame(look);
        })();`);
      await clickButton("Resume this step");
      await untilShown(`document.querySelectorAll('[data-testid="clip-list"] li').length > 0`, 120_000);
      const seen = await app.execute<{ stages: string[]; progress: boolean }>("return window.__resumeSeen");
      expect(seen.stages).not.toContain("idle");
      expect(seen.stages).toContain("analyzing-faces");
      expect(seen.stages.at(-1)).toBe("preview");
      expect(seen.progress).toBe(true);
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
    } finally {
      if (existsSync(kept)) renameSync(kept, face);
    }
  },
  300_000,
);

test.skipIf(missing)(
  "the publish map's project panel shows each export's frame in its tile",
  async () => {
    // An export whose frame is four coloured quarters.
    const project = "6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    const stamp = new Date().toISOString();
    await seedProject(app, project, "Colour quarters", {});
    const folder = await invoke<string>("ensure_trovel_project_exports_dir", { projectId: project });
    const fileName = "clip-1-vertical-short.mp4";
    const quarter = (c: string) => `color=c=${c}:s=180x320:d=1:r=25`;
    execFileSync("ffmpeg", [
      "-v",
      "error",
      "-y",
      ...["red", "lime", "blue", "yellow"].flatMap((c) => ["-f", "lavfi", "-i", quarter(c)]),
      "-filter_complex",
      "[0][1][2][3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0",
      "-c:v",
      "libx264",
      "-pix_fmt",
      "yuv420p",
      path.join(folder, fileName),
    ]);
    await invoke("trovel_export_upsert", {
      projectId: project,
      export: {
        id: "exp-quarters-0",
        clipIndex: 0,
        formatId: "vertical-short",
        fileName,
        relativePath: `data/exports/${fileName}`,
        width: 360,
        height: 640,
        fileSize: 1,
        exportedAt: stamp,
      },
    });

    const openPanel = async () => {
      await untilShown(`!!${button("Publish")}`);
      await app.execute(`window.__HALVEX_MAP_FRAMES__ = []`);
      await app.execute(`${button("Publish")}.click()`);
      await untilShown(
        `typeof window.__HALVEX_MAP_NODES__ === "function" && window.__HALVEX_MAP_NODES__().some((n) => n.id === "project:${project}")`,
        30_000,
      );
      await untilShown(`document.querySelector('[data-testid="publish-graph"]')?.getAttribute("data-idle") === "1"`);
      const at = await app.execute<{ x: number; y: number }>(
        `const box = document.querySelector('[data-testid="publish-canvas"]').getBoundingClientRect();
         const node = window.__HALVEX_MAP_NODES__().find((n) => n.id === arguments[0]);
         return { x: Math.round(box.left + node.x), y: Math.round(box.top + node.y) };`,
        `project:${project}`,
      );
      await app.command("POST", "/actions", {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              { type: "pointerMove", origin: "viewport", x: at.x, y: at.y, duration: 0 },
              { type: "pointerDown", button: 0 },
              { type: "pointerUp", button: 0 },
            ],
          },
        ],
      });
      await app.command("DELETE", "/actions");
      await untilShown(
        `document.querySelector('[data-testid="project-panel"]')?.innerText.includes("Colour quarters")`,
      );
      await untilShown(
        `!!document.querySelector('[data-testid="project-panel"] [data-testid="export-thumb"]')`,
        30_000,
      );
    };
    await goTo("/trovel");
    await openPanel();
    expect(desktop.output.text).not.toContain("publish-export: thumbnail failed");

    // What the window shows of the tile: the frame's quarters, around the play mark.
    await app.steadyFrames();
    // (The driver's element screenshot leaves canvases out: the tile is cut
    // from the window's.)
    const box = await app.execute<{ left: number; top: number; width: number; height: number; viewport: number }>(
      `const r = document.querySelector('[data-testid="project-panel"] button[aria-label="Preview clip 1"]').getBoundingClientRect();
       return { left: r.left, top: r.top, width: r.width, height: r.height, viewport: window.innerWidth };`,
    );
    const shot = decodePng(await app.screenshot());
    const scale = shot.width / box.viewport;
    const at = (fx: number, fy: number) => {
      const x = Math.round((box.left + fx * box.width) * scale);
      const y = Math.round((box.top + fy * box.height) * scale);
      const i = (y * shot.width + x) * 3;
      return [shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2]];
    };
    const expected: [number, number, string, number[]][] = [
      [0.25, 0.25, "red", [255, 0, 0]],
      [0.75, 0.25, "lime", [0, 255, 0]],
      [0.25, 0.75, "blue", [0, 0, 255]],
      [0.75, 0.75, "yellow", [255, 255, 0]],
    ];
    for (const [fx, fy, name, rgb] of expected) {
      const got = at(fx, fy);
      expect(
        got.every((v, k) => Math.abs(v - rgb[k]) < 60),
        `${name} quarter at ${fx},${fy}: ${got}`,
      ).toBe(true);
    }
    await shootBothThemes("desktop-publish-project-thumbnails", openPanel, '[data-testid="project-panel"]');
  },
  180_000,
);

test.skipIf(missing)(
  "a 1080i MPEG-TS whose clock starts at 1.48 s shows its whole length in the range picker",
  async () => {
    // 9.5 s of 1080i25 with sound, as broadcasts and camcorders write it.
    const broadcast = path.join(dir, "broadcast.ts");
    execFileSync("ffmpeg", [
      ...["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=50,noise=alls=20:allf=t"],
      ...["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "9.5", "-vf", "interlace=scan=tff"],
      // The encoder's threads fixed: its delay is how far into the file the
      // muxer holds the sound back (8 MB here), whatever the machine.
      ...["-c:v", "libx264", "-preset", "veryfast", "-threads", "24", "-flags", "+ildct+ilme", "-x264opts", "tff=1"],
      ...["-b:v", "8M", "-c:a", "aac", "-f", "mpegts", broadcast],
    ]);
    const project = "5c2d7e41-9a0b-4c3d-8e2f-6a7b8c9d0e1f";
    await seedProject(app, project, "Broadcast", {});
    await goTo(`/trovel/${project}`);
    await chooseSource(broadcast);
    const picker = `document.querySelector('[data-testid="range-picker"]')`;
    await untilShown(picker);
    const range = `${picker}.querySelector("[data-range]")?.textContent.trim()`;
    await untilShown(`${range} === "0:00 – 0:10"`, 20_000).catch(() => undefined);
    expect(await app.execute<string>(`return ${range}`)).toBe("0:00 – 0:10");
  },
  120_000,
);
