// Every screen and dialog of the clip session as drawn in the real program
// at its own 1100×700 window, in both colour modes, in one program start:
// the drop zone, the range picker, the processing view, the error panel,
// the preview with its clip cards and a split-screen toggle turned on and
// off, a selected word with its toolbar, the word's editor, a hidden word
// with its toast, a card's delete confirmation, the automatic parts with
// their custom length dialog, the agent's clips, the captions and branding
// drawer, the manual clip editor, the render queue, the render's progress,
// the finished batch, the exports and an export's player, with the title
// bar's account chip on each. Each is read from the page's computed styles
// (support/screenCheck.ts: text contrast, control boundaries, no control in
// the web view's default look, the chosen one of a group set apart, the
// main actions in the window) and kept as a screenshot under
// build/screenshots/session-screens. Then the main job by keyboard alone,
// in both themes in the same program start: a new project, its source from
// the file dialog, a range, a clip picked, a word retyped, a clip deleted,
// the drawer and a render, with the focus looked at after each key.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { desktopUnavailable, startDesktop, type Desktop, type Session } from "./support/desktop";
import { HELD, holdCommand, releaseHeld } from "./support/fetchHold";
import { FOCUSED, makeKeyboardVideo, named, tabUntil, type Focused } from "./support/keyboard";
import { makeTestVideo } from "./support/media";
import { SCREENSHOT_DIR } from "./support/paths";
import { rangeWords, seedPreviewProject, seedProject, seedRangeProject } from "./support/projectSeed";
import { TRANSCRIPT_HINTS_KEY } from "../src/session/settings";
import { checkScreen } from "./support/screenCheck";
import { makeSourceVideo, shellInvoke, untilShown } from "./support/sessionPage";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program session screens test: ${missing}`);

const THEMES = ["dark", "light"] as const;
type Theme = (typeof THEMES)[number];
const RANGE = 10;
const UPLOAD = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const RANGE_PROJECT: Record<Theme, string> = {
  dark: "8b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e",
  light: "9c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f",
};
const PREVIEW: Record<Theme, string> = {
  dark: "1d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a",
  light: "2e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b",
};
const SHOTS = path.join(SCREENSHOT_DIR, "session-screens");

let desktop: Desktop;
let app: Session;
let dir = "";
let source = "";

const shown = (predicate: string, timeoutMs = 60_000) => untilShown(app, desktop, predicate, timeoutMs);
const button = (name: string) =>
  `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)} || b.getAttribute("aria-label") === ${JSON.stringify(name)})`;
const click = (name: string) => app.execute(`${button(name)}.click()`);
const open = async (route: string) => app.command("POST", "/url", { url: new URL(route, await app.url()).href });

beforeAll(async () => {
  if (missing) return;
  dir = mkdtempSync(path.join(tmpdir(), "halvex-session-screens-"));
  source = path.join(dir, "source.mp4");
  makeSourceVideo(source);
  const range = path.join(dir, "Talk.mp4");
  makeTestVideo(range, { width: 640, height: 360, rate: 30, seconds: RANGE });
  desktop = await startDesktop();
  app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`, 30_000);
  await seedProject(app, UPLOAD, "Empty", { stage: "idle" });
  for (const theme of THEMES) {
    await seedRangeProject(app, RANGE_PROJECT[theme], "Desk", source, { clipStart: 31, clipEnd: 91 });
    // Two manual clips, each queued for one format.
    await seedPreviewProject(app, desktop, PREVIEW[theme], {
      name: "Talk",
      source: range,
      seconds: RANGE,
      width: 640,
      height: 360,
      words: rangeWords(20),
      clips: [
        { startSec: 0, endSec: 6.9, wordStartIdx: 0, wordEndIdx: 13 },
        { startSec: 7.5, endSec: 8.9, wordStartIdx: 15, wordEndIdx: 17 },
      ],
      formats: ["vertical-short"],
      splitScreen: { start: 2, end: 6 },
    });
  }
  rmSync(SHOTS, { recursive: true, force: true });
  mkdirSync(SHOTS, { recursive: true });
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Presses `key` (a WebDriver key code) `times` times where the focus is.
const press = (key: string, times: number) =>
  app.command("POST", "/actions", {
    actions: [
      {
        type: "key",
        id: "keyboard",
        actions: Array.from({ length: times }).flatMap(() => [
          { type: "keyDown", value: key },
          { type: "keyUp", value: key },
        ]),
      },
    ],
  });

const hold = (command: string) => holdCommand(app, command);
const release = () => releaseHeld(app);

test.skipIf(missing)(
  "every session screen and dialog at 1100×700 in both themes: readable text, styled controls with clear boundaries, the chosen one set apart, the main actions in view",
  async () => {
    const found: string[] = [];
    const covered: string[] = [];
    // `texts` is how many texts the screen shows at the least (a player over
    // the page shows none: its close button is an icon).
    const screen = async (theme: Theme, name: string, actions: string[], texts = 3) => {
      await app.steadyFrames(10);
      const report = await checkScreen(app, actions);
      writeFileSync(path.join(SHOTS, `${theme}-${name}.png`), await app.screenshot());
      covered.push(`${theme} ${name}: ${report.texts} texts, ${report.controls} controls, ${report.groups} groups`);
      // A screen that drew nothing would pass every rule.
      expect(report.texts, `${theme} ${name}`).toBeGreaterThanOrEqual(texts);
      expect(report.controls, `${theme} ${name}`).toBeGreaterThan(0);
      found.push(...report.problems.map((p) => `${theme} ${name}: ${p}`));
    };

    for (const theme of THEMES) {
      // The colour mode is the app's stored setting, applied as the page loads.
      // The transcript tips show again: the other theme's edits marked them used.
      await app.execute(
        `localStorage.setItem("trovel-theme", arguments[0]); localStorage.removeItem(arguments[1])`,
        theme,
        TRANSCRIPT_HINTS_KEY,
      );
      await open(`/trovel/${UPLOAD}`);
      await shown(`document.documentElement.dataset.theme === "${theme}" && !!document.querySelector(".hx-drop-zone")`);
      expect(await app.execute(`return { w: innerWidth, h: innerHeight }`)).toEqual({ w: 1100, h: 700 });
      await screen(theme, "drop-zone", [".hx-drop-zone", "Choose video"]);

      // The range picker, then the processing view held at the transcription's start.
      const ranged = RANGE_PROJECT[theme];
      await open(`/trovel/${ranged}`);
      await shown(
        `!!document.querySelector('[data-testid="range-picker"]') && document.querySelector('[data-testid="range-picker"] video').readyState >= 2`,
      );
      await screen(theme, "range-picker", ["Continue with this range", "Choose another video", ".MuiSlider-thumb"]);
      await hold("start_prepare_transcription_audio");
      await click("Continue with this range");
      await shown(`!!document.querySelector('[data-testid="processing"]') && ${HELD}`);
      await screen(theme, "processing", []);
      await release();
      await shown(
        `[...document.querySelectorAll('[role="alert"] h2')].some((h) => h.textContent === "Something went wrong")`,
      );
      await screen(theme, "error-panel", [
        "Choose video",
        ...((await app.execute<boolean>(`return !!${button("Resume this step")}`)) ? ["Resume this step"] : []),
      ]);

      // The preview with its clip cards and tips.
      const preview = PREVIEW[theme];
      await open(`/trovel/${preview}`);
      await shown(
        `document.querySelectorAll('[data-testid="clip-list"] > li').length === 2 && document.querySelector("video")?.readyState >= 2`,
      );
      await shown(`!!${button("Got it")}`);
      // The first clip's text holds the toggle of the split-screen part it overlaps.
      const toggle = `[data-clip-index="0"] .hx-region-toggle`;
      await screen(theme, "preview", [
        "Go to render queue",
        "Play",
        "Captions",
        "Branding",
        "Got it",
        "Edit clip 1",
        "Delete clip 1",
        "Add clip",
        toggle,
      ]);
      // The split-screen toggle turned off, then on again.
      await app.execute(`document.querySelector('${toggle}').click()`);
      await shown(`document.querySelector('${toggle}').getAttribute("aria-pressed") === "false"`);
      await screen(theme, "split-screen-off", [toggle]);
      await app.execute(`document.querySelector('${toggle}').click()`);
      await shown(`document.querySelector('${toggle}').getAttribute("aria-pressed") === "true"`);

      // A word of the first clip selected from the keyboard, with its
      // toolbar; Enter opens its editor in place, Escape leaves it as it was.
      const toolbar = `[role="toolbar"][aria-label="Selected words"]`;
      await app.execute(`document.querySelector('[data-clip-index="0"] [role="group"]').focus()`);
      await press("\uE014", 1);
      await shown(`!!document.querySelector('${toolbar}')`);
      await screen(theme, "word-selected", [`${toolbar} button:nth-child(1)`, `${toolbar} button:nth-child(2)`]);
      await press("\uE007", 1);
      await shown(`!!document.querySelector('input[aria-label="Edit words"]')`);
      await screen(theme, "word-editor", ['input[aria-label="Edit words"]']);
      await press("\uE00C", 1);
      await shown(`!document.querySelector('input[aria-label="Edit words"]')`);
      // Hidden from the captions: the toast with its Undo, the toolbar's Restore.
      await press("\uE014", 1);
      await shown(`!!document.querySelector('${toolbar}')`);
      await press("\uE017", 1);
      await shown(`!!document.querySelector('[data-clip-index="0"] [data-hidden="true"]') && !!${button("Restore")}`);
      await screen(theme, "word-hidden", ["Restore", "Undo"]);
      await click("Restore");
      await shown(`!document.querySelector('[data-clip-index="0"] [data-hidden="true"]')`);

      // The delete confirmation of the last card, left with Cancel.
      await click("Delete clip 2");
      const confirm = `[role="dialog"][aria-label="Delete clip 2?"]`;
      await shown(`!!document.querySelector('${confirm}')`);
      await screen(theme, "delete-confirm", [`${confirm} button:nth-child(1)`, `${confirm} button:nth-child(2)`]);
      await app.execute(`document.querySelector('${confirm} button').click()`);
      await shown(`!document.querySelector('${confirm}')`);

      // The other clip modes: the automatic parts with their length control,
      // and the agent's clips, none yet; then the manual clips again.
      const tab = (name: string) =>
        `[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === ${JSON.stringify(name)})`;
      await app.execute(`${tab("Auto-parts")}.click()`);
      await shown(
        `!!document.querySelector('[data-testid="clip-length-bar"]') && !!document.querySelector('[data-testid="clip-list"] [data-word-index]')`,
      );
      await screen(theme, "auto-parts", ['[data-testid="clip-length-bar"] button', "Go to render queue"]);
      await click("Custom");
      await shown(`!!document.querySelector('input[aria-label="Clip length in seconds"]')`);
      await screen(theme, "clip-length-custom", ["Apply", "Cancel", 'input[aria-label="Clip length in seconds"]']);
      await click("Cancel");
      await shown(`!document.querySelector('input[aria-label="Clip length in seconds"]')`);
      await app.execute(`${tab("MCP")}.click()`);
      await shown(`document.body.innerText.includes("No AI clips yet")`);
      await screen(theme, "ai-clips", ["Go to render queue"]);
      await app.execute(`${tab("Manual")}.click()`);
      await shown(`document.querySelectorAll('[data-testid="clip-list"] > li').length === 2`);

      // The drawer: captions at its top and scrolled to its end, branding with a logo.
      await click("Captions");
      await shown(`!!document.querySelector("#trovel-settings-drawer")`);
      await screen(theme, "drawer-captions", ["Close captions settings", "Disable captions"]);
      await app.execute(`const d = document.querySelector("#trovel-settings-drawer"); d.scrollTop = d.scrollHeight;`);
      await screen(theme, "drawer-captions-end", ["1 word per caption", "5 words per caption"]);
      await click("Branding");
      await shown(`document.querySelector("#trovel-settings-drawer")?.getAttribute("aria-label") === "Branding"`);
      await click("Logo");
      await shown(`!!document.querySelector("[data-logo-line]")`);
      await screen(theme, "drawer-branding", ["Close branding settings", "Logo", "Text", "Off", "Choose image"]);
      await click("Close branding settings");
      await shown(`!document.querySelector("#trovel-settings-drawer")`);

      // The manual editor, in both of its modes.
      await click("Add clip");
      await shown(`!!document.querySelector('[data-testid="manual-clip-editor"]')`);
      await screen(theme, "manual-editor", ["Cancel", "Select", "Watch", ".MuiSlider-thumb"]);
      // Five presses of Right on the start handle move that handle, and
      // not the preview behind the dialog.
      const position = `document.querySelector('input[aria-label="Clip position"]').valueAsNumber`;
      const before = await app.execute<number>(`return ${position}`);
      await app.execute(`document.querySelector('input[aria-label="Clip start"]').focus()`);
      await press("\uE014", 5);
      await app
        .waitInPage(`document.querySelector('input[aria-label="Clip start"]').valueAsNumber > 0`, 5000)
        .catch(() => undefined);
      expect(
        await app.execute(
          `return { start: document.querySelector('input[aria-label="Clip start"]').valueAsNumber, position: ${position} }`,
        ),
        `${theme}: the editor's start handle and the preview's position after five presses of Right`,
      ).toEqual({ start: 0.5, position: before });
      await click("Watch");
      await shown(`!!document.querySelector('input[aria-label="Current time"]')`);
      await screen(theme, "manual-editor-watch", ["Cancel", "Select", "Watch", ".MuiSlider-thumb"]);
      await click("Cancel");
      await shown(`!document.querySelector('[data-testid="manual-clip-editor"]')`);

      // The render queue, the run held before its file is finished, the
      // finished batch and the exports.
      await open(`/trovel/${preview}/render`);
      await shown(
        `[...document.querySelectorAll("button")].some((b) => /^Render [0-9]+ clips? • /.test(b.textContent))`,
      );
      await app.execute(
        `[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent === "Draft").click()`,
      );
      await app.execute(
        `[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent === "720p").click()`,
      );
      await screen(theme, "render-queue", ['[role="radio"][aria-checked="true"]', ".MuiButton-contained"]);
      await hold("finish_trovel_export_file");
      await app.execute(
        `[...document.querySelectorAll("button")].find((b) => /^Render [0-9]+ clips? • /.test(b.textContent)).click()`,
      );
      await shown(`!!${button("Stop")} && ${HELD}`, 120_000);
      await screen(theme, "render-progress", ["Stop"]);
      await release();
      await shown(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Render complete")`, 120_000);
      await screen(theme, "render-complete", ["Open folder", "Publish"]);
      await open(`/trovel/${preview}/exports`);
      await shown(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Exports")`);
      await screen(theme, "exports", ["Open folder", "Publish"]);
      // An export played over the page, closed again with Escape.
      await app.execute(`document.querySelector("[data-export-id] [data-export-still]").click()`);
      const player = `[role="dialog"][aria-label="Export player"]`;
      await shown(`!!document.querySelector('${player}')`);
      await screen(theme, "export-player", [`${player} button[aria-label="Close"]`], 0);
      await press("\uE00C", 1);
      await shown(`!document.querySelector('${player}')`);
    }
    console.info(`[session screens] screenshots in ${SHOTS}; screens checked:\n${covered.join("\n")}`);
    if (found.length) console.warn(`[session screens] ${found.length} problems:\n${found.join("\n")}`);
    expect(found).toEqual([]);
  },
  600_000,
);

// ---- the main job by keyboard alone, in the real program ----

const focused = () => app.execute<Focused>(`return ${FOCUSED}`);

// WebDriver's codes of the keys the tour presses.
const KEY = {
  tab: "\uE004",
  enter: "\uE007",
  shift: "\uE008",
  control: "\uE009",
  escape: "\uE00C",
  end: "\uE010",
  home: "\uE011",
  left: "\uE012",
  right: "\uE014",
} as const;
// Presses the keys of `chord` together (held in order, let go in reverse).
const chord = (...keys: string[]) =>
  app.command("POST", "/actions", {
    actions: [
      {
        type: "key",
        id: "keyboard",
        actions: [
          ...keys.map((value) => ({ type: "keyDown", value })),
          ...[...keys].reverse().map((value) => ({ type: "keyUp", value })),
        ],
      },
    ],
  });
const typeText = (text: string) =>
  app.command("POST", "/actions", {
    actions: [
      {
        type: "key",
        id: "keyboard",
        actions: [...text].flatMap((value) => [
          { type: "keyDown", value },
          { type: "keyUp", value },
        ]),
      },
    ],
  });

const tabTo = (what: string, wanted: (f: Focused) => boolean, shift = false) =>
  tabUntil((back) => (back ? chord(KEY.shift, KEY.tab) : chord(KEY.tab)), focused, what, wanted, shift);

// The page's stand-ins for what this machine cannot do for real: the system
// file dialog answers with `source`, and the speech and vision jobs (no
// speech model here) answer at once with a voice track, 60 words over 30 s
// and an analysis that finds nobody. Every other command reaches the
// program: the project, its range cut from the source, its records and the
// render are the program's own.
const standIns = (source: string, vocals: string) =>
  app.execute(
    `const [source, vocals] = arguments;
     const real = window.fetch.bind(window);
     const installed = { installed: true, loaded: false, path: "/models/x", provider: "cpu", source: "cache" };
     const words = Array.from({ length: 60 }, (_, i) => ({ text: "word" + i, startTime: i * 0.5, endTime: i * 0.5 + 0.4 }));
     const results = {
       start_prepare_transcription_audio: { audioPath: vocals },
       start_parakeet_transcription: { segments: [], words },
       start_trovel_winml_analysis: { faceSampleCount: 0, subjectSampleCount: 0, sceneCutTimestamps: [], modelVersion: "test" },
     };
     const answers = {
       "plugin:dialog|open": source,
       get_parakeet_model_status: installed,
       get_vocals_isolate_model_status: installed,
       get_whisper_model_status: installed,
     };
     const json = (value) => new Response(JSON.stringify(value), { headers: { "Content-Type": "application/json" } });
     window.fetch = (url, init) => {
       const command = decodeURIComponent(String(url).split("/").pop());
       if (command in answers) return Promise.resolve(json(answers[command]));
       if (command in results) {
         const { sessionId, jobId } = JSON.parse(init.body);
         setTimeout(() => window.__HALVEX_NATIVE_JOB_DISPATCH__({ sessionId, jobId, sequence: 0, message: { type: "result", payload: results[command] } }), 0);
         return Promise.resolve(json(null));
       }
       return real(url, init);
     };`,
    source,
    vocals,
  );

test.skipIf(missing)(
  "the main job by keyboard alone in both themes: new project, source, range, a clip picked, a word retyped, a clip deleted, the drawer, a render",
  async () => {
    const talk = path.join(dir, "keyboard-talk.mp4");
    makeKeyboardVideo(talk);
    const vocals = path.join(dir, "keyboard-vocals.wav");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=30:r=16000", vocals]);
    const cards = `document.querySelectorAll('[data-testid="clip-list"] article[data-clip-index]')`;
    for (const theme of THEMES) {
      try {
        await app.execute(`localStorage.setItem("trovel-theme", arguments[0])`, theme);
        await open("/trovel");
        await shown(`${button("New clip project")} && !${button("New clip project")}.disabled`);
        await standIns(talk, vocals);

        // A new project: the dialog's name field has the focus.
        await tabTo("New clip project", named("New clip project"));
        await chord(KEY.enter);
        await shown(
          `[...document.querySelectorAll('[role="dialog"]')].some((d) => d.textContent.includes("New Trovel Project"))`,
        );
        expect(await focused()).toMatchObject({ tag: "input", name: expect.stringMatching(/^Project name/) });
        await typeText(`Keyboard ${theme}`);
        await tabTo("Create project", named("Create project"));
        await chord(KEY.enter);

        // The session: the source from the file dialog, then the range picker.
        await shown(`!!document.querySelector('[data-testid="upload-zone"]')`);
        await tabTo("Choose video", named("Choose video"));
        await chord(KEY.enter);
        await shown(`!!document.querySelector('[data-testid="range-picker"]')`);
        await tabTo("the range's end", (f) => f.tag === "input" && /^End/.test(f.name));
        await chord(KEY.control, "a");
        await typeText("30");
        await tabTo("the range's confirm button", named("Continue with this range"));
        await chord(KEY.enter);
        await shown(`${cards}.length === 1`, 90_000);

        // Shorter clips: two of 15 s.
        await tabTo("the 15 s clip length", named("15s"));
        await chord(KEY.enter);
        await shown(`${cards}.length === 2`);

        // The clip-mode tabs move with the arrows, Home and End, taking the focus along.
        await tabTo("the chosen clip mode", (f) => f.role === "tab");
        expect(await focused()).toMatchObject({ role: "tab", name: "Auto-parts", selected: "true" });
        for (const [key, name] of [
          [KEY.right, "MCP"],
          [KEY.right, "Manual"],
          [KEY.right, "Auto-parts"],
          [KEY.left, "Manual"],
          [KEY.home, "Auto-parts"],
          [KEY.end, "Manual"],
          [KEY.home, "Auto-parts"],
        ]) {
          await chord(key);
          expect(await focused(), `${theme} ${name}`).toMatchObject({ role: "tab", name, selected: "true" });
        }
        await shown(`${cards}.length === 2`);

        // Pick the second clip.
        await tabTo("the second clip", (f) => f.role === "button" && f.name.startsWith("Clip 2"));
        await chord(KEY.enter);
        await shown(
          `document.querySelector('[data-clip-index="1"] > [role="button"]').getAttribute("aria-pressed") === "true"`,
        );
        expect((await focused()).clip).toBe("1");

        // Retype its first word: the arrows select it, Enter opens the editor.
        const transcript = (f: Focused) => f.role === "group" && f.name.startsWith("Transcript.");
        expect(await tabTo("the second clip's transcript", transcript)).toMatchObject({ clip: "1" });
        const firstWord = `document.querySelector('[data-clip-index="1"] [data-word-index]').textContent`;
        const first = await app.execute<string>(`return ${firstWord}`);
        await chord(KEY.right);
        await shown(
          `[...document.querySelectorAll('[data-clip-index="1"] [data-selected]')].map((w) => w.textContent).join(" ") === ${JSON.stringify(first)}`,
        );
        await chord(KEY.enter);
        expect(await focused()).toMatchObject({ tag: "input", clip: "1" });
        await typeText("Hello");
        await chord(KEY.enter);
        expect(await focused()).toMatchObject({ role: "group", clip: "1" });
        await shown(`${firstWord} === "Hello"`);

        // Delete the first clip: its confirmation takes the focus, Escape closes
        // it and gives the focus back, Delete deletes, and the focus goes on to
        // the card that takes its place.
        await tabTo("Delete clip 1", named("Delete clip 1"), true);
        await chord(KEY.enter);
        const confirm = `document.querySelector('[role="dialog"][aria-label="Delete clip 1?"]')`;
        await shown(`!!${confirm}`);
        expect(await focused()).toMatchObject({ tag: "button", name: "Cancel", clip: "0" });
        await chord(KEY.escape);
        await shown(`!${confirm}`);
        expect(await focused()).toMatchObject({ name: "Delete clip 1" });
        await chord(KEY.enter);
        await shown(`!!${confirm}`);
        await tabTo("the confirmation's Delete", (f) => f.name === "Delete" && f.clip === "0");
        await chord(KEY.enter);
        await shown(`${cards}.length === 1`);
        expect(await focused()).toMatchObject({ role: "button", clip: "1" });
        expect(await app.execute<string>(`return ${cards}[0].querySelector("[data-word-index]").textContent`)).toBe(
          "Hello",
        );

        // The captions drawer opens, and closing it gives the focus back to its tab.
        await tabTo("the captions drawer's tab", named("Captions"));
        await chord(KEY.enter);
        await shown(`!!document.getElementById("trovel-settings-drawer")`);
        await tabTo("the captions preset None", (f) => f.name === "Disable captions" && f.inDrawer);
        await chord(KEY.enter);
        await shown(
          `document.querySelector('#trovel-settings-drawer [role="option"][aria-label="Disable captions"]')?.getAttribute("aria-selected") === "true"`,
        );
        await tabTo("the drawer's close button", named("Close captions settings"), true);
        writeFileSync(path.join(SHOTS, `${theme}-keyboard-drawer.png`), await app.screenshot());
        await chord(KEY.enter);
        await shown(`!document.getElementById("trovel-settings-drawer")`);
        expect(await focused()).toMatchObject({ name: "Captions" });

        // Render: the queue, its Render button, and the render to its end.
        await tabTo("Go to render queue", named("Go to render queue"), true);
        await chord(KEY.enter);
        await shown(`!!document.querySelector('[aria-label="Render queue"]')`);
        await tabTo("the Render button", named(/^Render 1 clip/));
        await chord(KEY.enter);
        await shown(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Render complete")`, 180_000);
        // Each result card's picture drawn from its export.
        await shown(
          `[...document.querySelectorAll("[data-export-id] canvas[data-export-still]")].every((c) => c.width > 0)`,
        );
        writeFileSync(path.join(SHOTS, `${theme}-keyboard-complete.png`), await app.screenshot());
        // Every output of the remaining clip, and only of it, as the program wrote it.
        const projectId = new URL(await app.url()).pathname.split("/")[2];
        const rows = await shellInvoke<{ clipIndex: number; fileName: string }[]>(app, "trovel_exports_list", {
          projectId,
        });
        expect(rows.length, theme).toBeGreaterThan(0);
        expect(new Set(rows.map((r) => r.clipIndex))).toEqual(new Set([1]));
      } catch (e) {
        console.error(`[session keyboard] ${theme}: focus`, await focused().catch(() => null));
        throw e;
      }
    }
  },
  600_000,
);
