// The session page in the real program under Xvfb: a project saved at the
// preview stage opens on its two clips; the preview plays the first with
// captions for five seconds, its primary canvas drawn once per frame the
// web view calls back for and never twice for one presented frame; the render queue then renders both clips in two
// formats into four files of the exports folder and four export rows, named
// after a source whose name holds a colon. Restarted with nothing changed,
// the queue knows every output exists; a render killed midway leaves no file
// at an export name and no row, and its partial files go at the next start.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { SCREENSHOT_DIR } from "./support/paths";
import {
  desktopUnavailable,
  programDatabase,
  projectDataDir,
  startDesktop,
  type Desktop,
  type Session,
} from "./support/desktop";
import { decodePng, makeTestVideo } from "./support/media";
import { callMcpTool, callMcpToolAsync } from "./support/mcp";
import { rangeWords, seedPreviewProject } from "./support/projectSeed";
import { shellInvoke } from "./support/sessionPage";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program session page test: ${missing}`);

const RANGE = 10;
const PROJECT = "0c9d8e7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";
const DELETED_PROJECT = "5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c";
const WORDS = rangeWords(20);
const FORMATS = ["vertical-short", "youtube"];
// An ordinary file name that the export name check refuses as it stands.
const SOURCE_NAME = "Q: and A.mp4";

let desktop: Desktop;
let app: Session;

const invoke = <T>(command: string, args: unknown) => shellInvoke<T>(app, command, args);

const clickButton = (name: string) =>
  app.execute(
    `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] || b.getAttribute("aria-label") === arguments[0]).click()`,
    name,
  );

// Waits in slices shorter than the driver's script time-out (30 s), so a
// long render on a busy machine is waited for whole.
async function shown(predicate: string, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  try {
    for (;;) {
      try {
        return await app.waitInPage(predicate, Math.min(20_000, Math.max(1000, deadline - Date.now())));
      } catch (error) {
        if (Date.now() > deadline || !/never showed/.test(String(error))) throw error;
      }
    }
  } catch (error) {
    console.warn(
      `[session-page desktop] page text:\n${await app.execute<string>("return document.body.innerText.slice(0, 2000)")}`,
    );
    console.warn(`[session-page desktop] program output:\n${desktop.output.text.slice(-4000)}`);
    throw error;
  }
}

// A desktop with the program started on a home that holds the project at
// its preview stage, and a second one that the deletion test deletes.
async function setUp() {
  desktop = await startDesktop();
  app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`);
  // The source, whose whole length is each project's range.
  const source = path.join(desktop.home, SOURCE_NAME);
  makeTestVideo(source, { width: 640, height: 360, rate: 30, seconds: RANGE });
  const seed = {
    source,
    seconds: RANGE,
    width: 640,
    height: 360,
    words: WORDS,
    clips: [
      { startSec: 0, endSec: 6.9, wordStartIdx: 0, wordEndIdx: 13 },
      { startSec: 7.5, endSec: 8.9, wordStartIdx: 15, wordEndIdx: 17 },
    ],
    formats: FORMATS,
  };
  await seedPreviewProject(app, desktop, PROJECT, { ...seed, name: "Talk", mode: "manual" });
  await seedPreviewProject(app, desktop, DELETED_PROJECT, { ...seed, name: "Talk to delete", mode: "auto-parts" });
}

beforeAll(async () => {
  if (missing) return;
  await setUp();
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
});

// Opens the project, counts the primary canvas's draws from outside the
// player and plays five seconds of the first clip.
async function playFiveSeconds() {
  await app.command("POST", "/url", { url: new URL(`/trovel/${PROJECT}`, await app.url()).href });
  await shown(`document.querySelectorAll('[data-testid="clip-list"] > li').length === 2`, 60_000);
  await shown(
    `document.querySelector('canvas[data-primary="true"]') && document.querySelector("video").readyState >= 2`,
  );

  // Draws of the primary canvas, the frames the web view presents and the
  // frame callbacks it makes, counted from outside the player. The
  // callbacks are counted by wrapping the player's own: a second callback
  // loop of the test's on the same video brings the web process down now
  // and then.
  await app.execute(`
    const primary = document.querySelector('canvas[data-primary="true"]');
    const stats = (window.__hxCount = { draws: 0, callbacks: 0 });
    const draw = CanvasRenderingContext2D.prototype.fillRect;
    CanvasRenderingContext2D.prototype.fillRect = function (...a) {
      if (this.canvas === primary && a[0] === 0 && a[1] === 0 && a[2] === primary.width) stats.draws++;
      return draw.apply(this, a);
    };
    const request = HTMLVideoElement.prototype.requestVideoFrameCallback;
    if (request) {
      HTMLVideoElement.prototype.requestVideoFrameCallback = function (callback) {
        return request.call(this, (now, meta) => {
          stats.callbacks++;
          callback(now, meta);
        });
      };
    }`);
  const counts = `const q = document.querySelector("video").getVideoPlaybackQuality();
    return { ...window.__hxCount, frames: q.totalVideoFrames - q.droppedVideoFrames, at: performance.now(), time: document.querySelector("video").currentTime }`;
  await shown(`!!document.querySelector('button[aria-label="Play"]')`);
  const steady = await app.steadyFrames();
  const before = await app.execute<{ draws: number; frames: number; callbacks: number; at: number; time: number }>(
    counts,
  );
  await clickButton("Play");
  await shown(`document.querySelector("video").currentTime >= ${before.time + 5}`, 30_000);
  const after = await app.execute<typeof before>(counts);
  await clickButton("Pause");
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-preview.png"), await app.screenshot());
  return { before, after, steady };
}

test.skipIf(missing)(
  "the preview plays with captions for five seconds, and the queue renders two clips in two formats into four files and four export rows",
  async () => {
    let played: Awaited<ReturnType<typeof playFiveSeconds>>;
    try {
      played = await playFiveSeconds();
    } catch (error) {
      // WebKitGTK's web process now and then stops on an assertion of its own
      // while a video plays into canvases here (software rendering under
      // Xvfb); the driver then ends the session. The whole desktop is started
      // again once, on a fresh home with the same project.
      if (!String(error).includes("page crash or hang")) throw error;
      console.warn(`[session-page desktop] the web process went down during playback; starting again: ${error}`);
      await desktop.stop();
      await setUp();
      played = await playFiveSeconds();
    }
    const { before, after, steady } = played;
    const seconds = (after.at - before.at) / 1000;
    const draws = after.draws - before.draws;
    const callbacks = after.callbacks - before.callbacks;
    const presented = after.frames - before.frames;
    console.info(
      `[session-page desktop] ${(after.time - before.time).toFixed(2)} s of video in ${seconds.toFixed(2)} s: ${presented} frames presented (${(presented / seconds).toFixed(1)} fps), ` +
        `${callbacks} frame callbacks, ${draws} primary draws (${(draws / seconds).toFixed(1)} fps), web view ${steady ? "steady" : "not steady"} before; load average ${execFileSync("cat", ["/proc/loadavg"]).toString().trim()}`,
    );
    expect(draws).toBeGreaterThan(0);
    // Never a presented frame drawn twice, and every frame the web view
    // called back for drawn once; how many of the presented frames it calls
    // back for is its own rendering rate, logged above.
    if (callbacks > 0) {
      expect(draws).toBeLessThanOrEqual(presented + 1);
      expect(Math.abs(draws - callbacks) / callbacks).toBeLessThan(0.05);
    }

    // The render queue, from the mounted page.
    await clickButton("Go to render queue");
    await shown(
      `[...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Render 2 clips • 4 outputs"))`,
    );
    await app.execute(
      `[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent === "Draft").click()`,
    );
    await app.execute(`[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent === "720p").click()`);
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Render 2 clips")).click()`,
    );
    const started = Date.now();
    await shown(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Render complete")`, 180_000);
    console.info(`[session-page desktop] four outputs rendered in ${Date.now() - started} ms`);
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-complete.png"), await app.screenshot());

    const exports = path.join(projectDataDir(desktop, PROJECT), "exports");
    const names = readdirSync(exports).sort();
    expect(names).toHaveLength(4);
    const rows = await invoke<
      { id: string; fileName: string; fileSize: number; clipIndex: number; formatId: string }[]
    >("trovel_exports_list", { projectId: PROJECT });
    expect(rows.map((r) => r.fileName).sort()).toEqual(names);
    expect(rows.map((r) => `${r.clipIndex}:${r.formatId}`).sort()).toEqual([
      "0:vertical-short",
      "0:youtube",
      "1:vertical-short",
      "1:youtube",
    ]);
    for (const r of rows) expect(statSync(path.join(exports, r.fileName)).size).toBe(r.fileSize);
    for (const n of names) expect(n.startsWith("Q_ and A-clip-0")).toBe(true);

    // Each result card shows its export's frame at 0.1 s as a picture: no
    // card holds a player, and the exports view opened afterwards makes no
    // video for them (their pictures are kept).
    const checkStills = async () => {
      const fileOf = (id: string) => path.join(exports, rows.find((r) => r.id === id)!.fileName);
      const stills = await resultStills();
      expect(stills.map((s) => s.id).sort()).toEqual(rows.map((r) => r.id).sort());
      for (const still of stills) {
        const own = rows.find((r) => r.id === still.id)!;
        const other = rows.find((r) => r.formatId === own.formatId && r.clipIndex !== own.clipIndex)!;
        const mine = psnr(still.rgb, frameAt(fileOf(own.id), 0.1, still.width, still.height));
        const theirs = psnr(still.rgb, frameAt(fileOf(other.id), 0.1, still.width, still.height));
        console.info(
          `[session-page desktop] ${own.formatId} clip ${own.clipIndex + 1}: ${still.width}x${still.height} picture, PSNR ${mine.toFixed(1)} dB against its export at 0.1 s, ${theirs.toFixed(1)} dB against clip ${other.clipIndex + 1}'s`,
        );
        expect(mine).toBeGreaterThan(20);
        expect(mine).toBeGreaterThan(theirs + 6);
      }
    };
    await checkStills();
    await app.execute(`
      const make = Document.prototype.createElement;
      window.__hxVideos = 0;
      Document.prototype.createElement = function (name, ...rest) {
        if (String(name).toLowerCase() === "video") window.__hxVideos++;
        return make.call(this, name, ...rest);
      };`);
    // Within the page, as its own links go: a reload would start it anew.
    await app.execute(
      `history.pushState(null, "", arguments[0]); window.dispatchEvent(new PopStateEvent("popstate"));`,
      `/trovel/${PROJECT}/exports`,
    );
    await shown(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Exports")`, 60_000);
    await checkStills();
    expect(await app.execute<number>("return window.__hxVideos")).toBe(0);

    // Restarted with nothing changed: every selected output is already there.
    await restartProgram();
    await openQueue();
    await shown(
      `[...document.querySelectorAll("button")].some((b) => b.textContent === "All selected outputs already exported" && b.disabled)`,
      60_000,
    );
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-queue-after-restart.png"), await app.screenshot());

    // Rendering again, killed while the first file is being written. A short
    // draft file is written in one chunk at its end and renamed at once, so
    // the page's call that renames it is held back: the program is killed
    // with the partial file on disk, not a moment after its rename.
    await app.execute(
      `[...document.querySelectorAll("label")].find((l) => l.textContent.trim() === "Skip already exported").querySelector("input").click()`,
    );
    await app.execute(`
      const send = window.fetch.bind(window);
      window.fetch = (url, init) =>
        String(url).endsWith("/finish_trovel_export_file") ? new Promise(() => {}) : send(url, init);
    `);
    await shown(
      `[...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Render 2 clips • 4 outputs"))`,
    );
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Render 2 clips")).click()`,
    );
    const partial = () => readdirSync(exports).filter((n) => n.endsWith(".partial"));
    const deadline = Date.now() + 120_000;
    while (!partial().some((n) => statSync(path.join(exports, n)).size > 0)) {
      if (Date.now() > deadline) throw new Error(`no partial export appeared: ${readdirSync(exports).join(", ")}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    process.kill(programPid(), "SIGKILL");
    expect(
      readdirSync(exports)
        .filter((n) => !n.endsWith(".partial"))
        .sort(),
    ).toEqual(names);
    expect(partial().length).toBeGreaterThan(0);

    // The next start removes what the killed render left, and no row was written for it.
    await restartProgram();
    const rowsAfter = await invoke<{ fileName: string }[]>("trovel_exports_list", { projectId: PROJECT });
    expect(rowsAfter.map((r) => r.fileName).sort()).toEqual(names);
    const cleaned = Date.now() + 30_000;
    while (partial().length > 0) {
      if (Date.now() > cleaned) throw new Error(`partial exports stayed: ${partial().join(", ")}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    expect(readdirSync(exports).sort()).toEqual(names);
  },
  420_000,
);

// ---- AI clips from an agent, deleted on the page ----

interface StoredClip {
  index: number;
  label?: string;
  startSec: number;
  endSec: number;
  segments: { orderIndex: number; startSec: number; endSec: number; wordStartIdx?: number; wordEndIdx?: number }[];
}
interface Card {
  number: string;
  label: string;
  words: string;
}

const agentClip = (label: string, first: number, last: number) => ({
  label,
  segments: [{ wordStartIdx: first, wordEndIdx: last }],
});
const wordsOf = (first: number, last: number) =>
  WORDS.slice(first, last + 1)
    .map((w) => w.text)
    .join(" ");
const storedAi = async (id = PROJECT) =>
  (await invoke<StoredClip[] | null>("local_record_get", { namespace: "trovel-clips", key: `${id}:ai` })) ?? [];

// Every card of the clip list, read across the whole virtualised list (the
// list scrolled from top to bottom), with whether any two cards drawn at
// once overlap and how many were drawn at most.
async function clipCards(): Promise<{ cards: Card[]; overlapping: boolean; drawn: number }> {
  return app.executeAsync(`
    const done = arguments[arguments.length - 1];
    const scroller = document.querySelector('[data-testid="clip-list-panel"] .hx-clip-list');
    const seen = new Map();
    let overlapping = false, drawn = 0;
    const read = () => {
      const items = [...document.querySelectorAll('[data-testid="clip-list"] > li')];
      drawn = Math.max(drawn, items.length);
      const boxes = items.map((li) => li.getBoundingClientRect()).sort((a, b) => a.top - b.top);
      for (let i = 1; i < boxes.length; i++) if (boxes[i].top < boxes[i - 1].bottom - 1) overlapping = true;
      for (const li of items) {
        const head = li.querySelector('[role="button"]');
        const number = head.querySelector("strong").textContent;
        const label = head.querySelector("strong + span:not([data-render-status])")?.textContent ?? "";
        const words = [...li.querySelectorAll("[data-word-index]")].map((w) => w.textContent.trim()).join(" ");
        seen.set(number + "|" + label + "|" + words, { number, label, words });
      }
    };
    if (!scroller) return done({ cards: [], overlapping: false, drawn: 0 });
    scroller.scrollTop = 0;
    const step = () => {
      read();
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
        scroller.scrollTop = 0;
        return done({ cards: [...seen.values()], overlapping, drawn });
      }
      scroller.scrollTop += scroller.clientHeight;
      requestAnimationFrame(() => requestAnimationFrame(step));
    };
    requestAnimationFrame(() => requestAnimationFrame(step));`);
}

// The cards the stored list should show: "Clip n", the label and the words.
const cardsOf = (stored: StoredClip[]): Card[] =>
  [...stored]
    .sort((a, b) => a.index - b.index)
    .map((c) => ({
      number: `Clip ${c.index + 1}`,
      label: c.label ?? "",
      words: c.segments.map((g) => wordsOf(g.wordStartIdx!, g.wordEndIdx!)).join(" "),
    }));

// Polls until the page's cards are `expected` (in order), its list drawn
// without overlap and its footer counting them.
async function cardsShown(expected: Card[], timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const last = await clipCards();
    const footer = await app.execute<string>(
      `return document.querySelector('[data-testid="mcp-footer"]')?.innerText ?? ""`,
    );
    const counted = expected.length
      ? footer.includes(`${expected.length} AI ${expected.length === 1 ? "clip" : "clips"}, updates live`)
      : footer.includes("Ask your MCP agent");
    const text = (cards: Card[]) => cards.map((c) => `${c.number} | ${c.label} | ${c.words}`);
    const same = JSON.stringify(text(last.cards)) === JSON.stringify(text(expected));
    if (same && counted && !last.overlapping && last.drawn <= expected.length) return;
    if (Date.now() > deadline)
      throw new Error(
        `the page showed ${JSON.stringify(last)} with the footer "${footer}", not ${JSON.stringify(expected)}`,
      );
    await app.waitInPage("true");
  }
}

// Deletes the card "Clip n" as the user does: its Delete, then the popover's.
async function deleteCard(n: number) {
  await app.execute(`document.querySelector(arguments[0]).click()`, `button[aria-label="Delete clip ${n}"]`);
  const confirm = `[...document.querySelectorAll('[role="dialog"][aria-label="Delete clip ${n}?"] button')].find((b) => b.textContent === "Delete")`;
  await shown(`!!${confirm}`);
  await app.execute(`${confirm}.click()`);
}

async function storedBecomes(expected: [number, string][], id = PROJECT, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const now = (await storedAi(id)).map((c) => [c.index, c.label ?? ""]);
    if (JSON.stringify(now) === JSON.stringify(expected)) return;
    if (Date.now() > deadline)
      throw new Error(`the AI list stayed ${JSON.stringify(now)}, not ${JSON.stringify(expected)}`);
    await app.waitInPage("true");
  }
}

// The agent's overwrite of the AI list, as halvex-mcp answers it.
const overwriteAi = (clips: ReturnType<typeof agentClip>[]) =>
  callMcpTool<{ clips: StoredClip[] }>(desktop, "patch_ai_clips", { projectId: PROJECT, mode: "overwrite", clips });

async function openAiClips(id: string) {
  await app.command("POST", "/url", { url: new URL(`/trovel/${id}`, await app.url()).href });
  await shown(`[...document.querySelectorAll('[role="tab"]')].some((b) => b.textContent === "MCP")`, 60_000);
  await app.execute(`[...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent === "MCP").click()`);
  await shown(`!!document.querySelector('[data-testid="mcp-footer"]')`);
}

test.skipIf(missing)(
  "an agent's clip appended after a page delete takes a number of its own, and a list that holds a number twice shows every clip with one delete taking out one",
  async () => {
    await openAiClips(PROJECT);
    const first = overwriteAi([agentClip("a", 0, 2), agentClip("b", 3, 5), agentClip("c", 6, 8)]);
    expect(first.clips.map((c) => c.index)).toEqual([0, 1, 2]);
    await cardsShown(cardsOf(first.clips));
    await deleteCard(2);
    await storedBecomes([
      [0, "a"],
      [2, "c"],
    ]);
    const second = callMcpTool<{ clips: StoredClip[] }>(desktop, "patch_ai_clips", {
      projectId: PROJECT,
      mode: "append",
      clips: [agentClip("d", 9, 11)],
    });
    expect(second.clips.map((c) => [c.index, c.label])).toEqual([
      [0, "a"],
      [2, "c"],
      [3, "d"],
    ]);
    await cardsShown(cardsOf(second.clips));
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-ai-clips.png"), await app.screenshot());
    await deleteCard(3);
    await storedBecomes([
      [0, "a"],
      [3, "d"],
    ]);
    await cardsShown(cardsOf(second.clips.filter((c) => c.label !== "c")));

    // A list that an agent of an earlier build left with the number 2 twice.
    const [a, c, d] = second.clips;
    await invoke("local_record_put", {
      namespace: "trovel-clips",
      key: `${PROJECT}:ai`,
      projectId: PROJECT,
      payload: [a, c, { ...d, index: 2 }],
    });
    await cardsShown(cardsOf([a, c, d]));
    await deleteCard(3);
    await storedBecomes([
      [0, "a"],
      [3, "d"],
    ]);
    await cardsShown(cardsOf([a, d]));
  },
  120_000,
);

test.skipIf(missing)(
  "ten rounds of an agent's append racing a page delete leave the page's cards and footer as the stored list",
  async () => {
    await openAiClips(PROJECT);
    const start = overwriteAi(Array.from({ length: 10 }, (_, i) => agentClip(`r${i}`, 2 * i, 2 * i + 1)));
    await cardsShown(cardsOf(start.clips));
    for (let round = 0; round < 10; round++) {
      const lowest = Math.min(...(await storedAi()).map((c) => c.index));
      const appended = callMcpToolAsync(desktop, "patch_ai_clips", {
        projectId: PROJECT,
        mode: "append",
        clips: [agentClip(`n${round}`, round, round + 1)],
      });
      await deleteCard(lowest + 1);
      await appended;
      // The page's delete has reached the database before the next round.
      const deadline = Date.now() + 15_000;
      while ((await storedAi()).some((c) => c.index === lowest)) {
        if (Date.now() > deadline) throw new Error(`round ${round}: the page's delete of clip ${lowest} never landed`);
        await app.waitInPage("true");
      }
    }
    const stored = await storedAi();
    expect(stored).toHaveLength(10);
    expect(new Set(stored.map((c) => c.index)).size).toBe(10);
    expect(stored.map((c) => c.label)).toEqual(Array.from({ length: 10 }, (_, i) => `n${i}`));
    await cardsShown(cardsOf(stored));
  },
  180_000,
);

// ---- the session page's screens at the program's own window ----

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
const inside = (b: Box, frame: Box) =>
  b.left >= frame.left - 0.5 &&
  b.right <= frame.right + 0.5 &&
  b.top >= frame.top - 0.5 &&
  b.bottom <= frame.bottom + 0.5;
const meets = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// WCAG's contrast ratio of two opaque colours given as "rgb(r, g, b)".
function contrast(a: string, b: string): number {
  const luminance = (css: string) => {
    const [r, g, bl] = (css.match(/[\d.]+/g) ?? []).slice(0, 3).map((v) => Number(v) / 255);
    const lin = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(bl);
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The box of the element `css`, and whether a click at its centre reaches it.
const boxOf = (css: string) =>
  app.execute<(Box & { reached: boolean }) | null>(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
     return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, reached: !!hit && (hit === el || el.contains(hit)) };`,
    css,
  );

const clickTab = async (label: string) => {
  const tab = `[...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent === ${JSON.stringify(label)})`;
  await shown(`!!${tab}`, 60_000);
  await app.execute(`${tab}.click()`);
  await shown(`${tab}.getAttribute("aria-selected") === "true"`);
};

test.skipIf(missing)(
  "at the program's 1100×700 window in both themes: the manual editor's controls in its body above the footer, the chosen clip mode set apart, the add button and the clip length bar in view and clear of the words",
  async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const theme of ["dark", "light"]) {
      await app.execute(`localStorage.setItem("trovel-theme", arguments[0])`, theme);
      await app.command("POST", "/url", { url: new URL(`/trovel/${PROJECT}`, await app.url()).href });
      await clickTab("Manual");
      const size = await app.execute<{ w: number; h: number }>(`return { w: innerWidth, h: innerHeight }`);
      expect(size).toEqual({ w: 1100, h: 700 });
      const window: Box = { left: 0, top: 0, right: size.w, bottom: size.h };
      const content = await boxOf(".trovel-frame-content");

      // The chosen tab against the others, and its label against it, once
      // their colours have stopped changing.
      await shown(`[...document.querySelectorAll('[role="tab"]')].every((t) => t.getAnimations().length === 0)`);
      const tabs = await app.execute<{ chosen: boolean; background: string; color: string }[]>(
        `return [...document.querySelectorAll('[role="tab"]')].map((t) => ({
           chosen: t.getAttribute("aria-selected") === "true",
           background: getComputedStyle(t).backgroundColor,
           color: getComputedStyle(t).color,
         }))`,
      );
      const chosen = tabs.find((t) => t.chosen)!;
      for (const other of tabs.filter((t) => !t.chosen))
        expect(
          contrast(chosen.background, other.background),
          `${theme}: ${JSON.stringify(tabs)}`,
        ).toBeGreaterThanOrEqual(3);
      expect(contrast(chosen.color, chosen.background), `${theme}: ${JSON.stringify(chosen)}`).toBeGreaterThanOrEqual(
        4.5,
      );

      // The full-width "Add clip" under the list, whole inside the window.
      const add = `[data-testid="clip-list-panel"] > button`;
      await shown(`document.querySelector('${add}')?.textContent === "Add clip"`);
      const addBox = (await boxOf(add))!;
      expect(inside(addBox, window) && inside(addBox, content!), `${theme}: ${JSON.stringify(addBox)}`).toBe(true);
      expect(addBox.reached).toBe(true);
      await app.steadyFrames();
      writeFileSync(path.join(SCREENSHOT_DIR, `desktop-session-manual-${theme}.png`), await app.screenshot());

      // The editor: both handles and the mode switch inside the dialog's
      // body, which needs no scrolling, above its footer.
      await app.execute(`document.querySelector(arguments[0]).click()`, add);
      await shown(`!!document.querySelector('[data-testid="manual-clip-editor"]')`);
      await app.steadyFrames();
      const body = (await boxOf(".trovel-dialog-body"))!;
      const scrolls = await app.execute<boolean>(
        `const b = document.querySelector(".trovel-dialog-body"); return b.scrollHeight > b.clientHeight + 1`,
      );
      expect(scrolls, `${theme}: the editor's body scrolls`).toBe(false);
      const footer = await app.execute<Box>(
        `return [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Cancel").getBoundingClientRect()`,
      );
      const controls = [
        '.MuiSlider-thumb:has(> input[aria-label="Clip start"])',
        '.MuiSlider-thumb:has(> input[aria-label="Clip end"])',
        '[role="radiogroup"][aria-label="Mode"] [role="radio"]:first-child',
        '[role="radiogroup"][aria-label="Mode"] [role="radio"]:last-child',
      ];
      for (const css of controls) {
        const b = (await boxOf(css))!;
        expect(b, css).not.toBeNull();
        expect(
          inside(b, body) && inside(b, window) && b.bottom <= footer.top,
          `${theme} ${css}: ${JSON.stringify({ b, body, footer })}`,
        ).toBe(true);
        expect(b.reached, `${theme} ${css} is covered`).toBe(true);
      }
      writeFileSync(path.join(SCREENSHOT_DIR, `desktop-session-manual-editor-${theme}.png`), await app.screenshot());
      await app.execute(
        `document.querySelector('[role="radiogroup"][aria-label="Mode"] [role="radio"]:last-child').click()`,
      );
      await shown(`!!document.querySelector('input[aria-label="Current time"]')`);
      const current = (await boxOf('.MuiSlider-thumb:has(> input[aria-label="Current time"])'))!;
      expect(inside(current, body) && current.reached, `${theme}: ${JSON.stringify(current)}`).toBe(true);
      await app.execute(
        `[...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Cancel").click()`,
      );
      await shown(`!document.querySelector('[data-testid="manual-clip-editor"]')`);

      // The clip length bar under the auto-part clips: in the window, and no
      // word of a card shown in the list under it, the list scrolled to its
      // top and to its end.
      await clickTab("Auto-parts");
      await shown(
        `!!document.querySelector('[data-testid="clip-length-bar"]') && !!document.querySelector('[data-testid="clip-list"] [data-word-index]')`,
        60_000,
      );
      const bar = (await boxOf('[data-testid="clip-length-bar"]'))!;
      expect(inside(bar, window) && inside(bar, content!), `${theme}: ${JSON.stringify(bar)}`).toBe(true);
      for (const end of [false, true]) {
        const covered = await app.executeAsync<string[]>(
          `const [end, done] = arguments;
           const scroller = document.querySelector('[data-testid="clip-list-panel"] .hx-clip-list');
           scroller.scrollTop = end ? scroller.scrollHeight : 0;
           requestAnimationFrame(() => requestAnimationFrame(() => {
             const view = scroller.getBoundingClientRect();
             const bar = document.querySelector('[data-testid="clip-length-bar"]').getBoundingClientRect();
             const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
             done([...scroller.querySelectorAll("[data-word-index]")]
               .filter((w) => { const r = w.getBoundingClientRect(); return meets(r, view) && meets(r, bar); })
               .map((w) => w.textContent));
           }));`,
          end,
        );
        expect(covered, `${theme}, list at its ${end ? "end" : "top"}: words under the clip length bar`).toEqual([]);
      }
      writeFileSync(path.join(SCREENSHOT_DIR, `desktop-session-auto-parts-${theme}.png`), await app.screenshot());
      expect(meets(bar, window)).toBe(true);
    }
    await app.execute(`localStorage.setItem("trovel-theme", "dark")`);
  },
  180_000,
);

// ---- a project deleted while its session writes ----

test.skipIf(missing)(
  "a project deleted while its session's clip-length write waits on the database waits for that write, and the session's write after it is refused with a notice",
  async () => {
    await app.command("POST", "/url", { url: new URL(`/trovel/${DELETED_PROJECT}`, await app.url()).href });
    await shown(
      `[...document.querySelectorAll('[aria-label="Clip length"] button')].some((b) => b.textContent === "30s" && !b.disabled)`,
      60_000,
    );
    // The page's host calls with their start and end.
    await app.execute(`
      const real = window.fetch.bind(window);
      const calls = (window.__hxCalls = []);
      window.fetch = (url, init) => {
        const call = { url: String(url), body: String(init?.body ?? ""), start: performance.now(), end: null };
        calls.push(call);
        return real(url, init).finally(() => (call.end = performance.now()));
      };`);
    // Another program holds the database's write lock.
    const lock = spawn("sqlite3", [programDatabase(desktop)], { stdio: ["pipe", "pipe", "pipe"] });
    let lockOut = "";
    lock.stdout.on("data", (c: Buffer) => (lockOut += c.toString()));
    lock.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
    const held = Date.now() + 10_000;
    while (!lockOut.includes("held")) {
      if (Date.now() > held) throw new Error("the write lock was never taken");
      await new Promise((r) => setTimeout(r, 20));
    }
    const clipsWrite = `window.__hxCalls.find((c) => c.url.endsWith("/local_record_put") && c.body.includes(":auto-parts"))`;
    try {
      await app.execute(
        `[...document.querySelectorAll('[aria-label="Clip length"] button')].find((b) => b.textContent === "30s").click()`,
      );
      await shown(`!!${clipsWrite}`);
      // To the projects list (within the page), and the project deleted there.
      await app.execute(
        `[...document.querySelectorAll("a")].find((a) => a.textContent.includes("Back to trovel projects")).click()`,
      );
      const card = `[...document.querySelectorAll('[data-testid="project-card"]')].find((c) => c.querySelector('[data-testid="project-name"]')?.textContent === "Talk to delete")`;
      await shown(`!!${card}`, 30_000);
      await app.execute(`[...${card}.querySelectorAll("button")].find((b) => b.textContent === "Delete").click()`);
      const confirm = `[...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Delete Project")`;
      await shown(`!!${confirm}`);
      await app.execute(`${confirm}.click()`);
      await shown(`!${confirm} || ${confirm}.disabled`);
      expect(await app.execute<number | null>(`return ${clipsWrite}.end`)).toBeNull();
    } finally {
      lock.stdin.end("COMMIT;\n");
    }
    await shown(`document.body.innerText.includes('Project "Talk to delete" was successfully deleted')`, 30_000);
    await shown(`document.body.innerText.includes("This project is being deleted, so the change was not saved.")`);
    const calls =
      await app.execute<{ url: string; body: string; start: number; end: number | null }[]>(`return window.__hxCalls`);
    const put = calls.find((c) => c.url.endsWith("/local_record_put") && c.body.includes(":auto-parts"))!;
    const remove = calls.find((c) => c.url.endsWith("/remove_trovel_project_data_dir"))!;
    expect(put.end).not.toBeNull();
    // The deletion went on only once the write had landed.
    expect(remove.start).toBeGreaterThan(put.end!);
    expect(desktop.output.text).not.toContain("FOREIGN KEY constraint failed");
    // The refused write was told to the user; it is no error of the program's.
    expect(desktop.output.text).not.toMatch(/ERROR[^\n]*update failed[^\n]*Project is being deleted/);
    expect(await invoke("local_project_get", { id: DELETED_PROJECT, ownerId: "halvex-local-workspace-v1" })).toBeNull();
    expect(existsSync(projectDataDir(desktop, DELETED_PROJECT))).toBe(false);
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-deleted-while-writing.png"), await app.screenshot());
  },
  120_000,
);

async function openQueue() {
  await app.command("POST", "/url", { url: new URL(`/trovel/${PROJECT}/render`, await app.url()).href });
  await shown(
    `[...document.querySelectorAll("button")].some((b) => /^(Render|All selected)/.test(b.textContent))`,
    60_000,
  );
}

// The result cards' pictures once all are drawn, each scrolled into view and
// cut from the window's screenshot, with its export's id; a card with a
// video in it fails.
async function resultStills(): Promise<{ id: string; width: number; height: number; rgb: Buffer }[]> {
  const cards = `[...document.querySelectorAll("[data-export-id]")]`;
  // The pictures are grabbed one after another, each load and seek given
  // up to 8 s; under `taskset -c 0,1` the four once took over a minute.
  await shown(
    `${cards}.length === 4 && ${cards}.every((c) => c.querySelector("canvas[data-export-still]")?.width > 0)`,
    120_000,
  );
  expect(await app.execute<number>(`return document.querySelectorAll("[data-export-id] video").length`)).toBe(0);
  const ids = await app.execute<string[]>(`return ${cards}.map((c) => c.getAttribute("data-export-id"))`);
  const stills = [];
  for (const id of ids) {
    const box = await app.execute<{ x: number; y: number; width: number; height: number; scale: number }>(
      `const c = document.querySelector('[data-export-id="' + arguments[0] + '"] canvas[data-export-still]');
       c.scrollIntoView({ block: "center" });
       const r = c.getBoundingClientRect();
       return { x: r.x, y: r.y, width: r.width, height: r.height, scale: window.devicePixelRatio || 1 };`,
      id,
    );
    await app.steadyFrames();
    const shot = decodePng(await app.screenshot());
    const [x, y] = [Math.round(box.x * box.scale), Math.round(box.y * box.scale)];
    const [width, height] = [Math.round(box.width * box.scale), Math.round(box.height * box.scale)];
    const rgb = Buffer.alloc(width * height * 3);
    for (let row = 0; row < height; row++)
      shot.rgb.copy(rgb, row * width * 3, ((y + row) * shot.width + x) * 3, ((y + row) * shot.width + x + width) * 3);
    stills.push({ id, width, height, rgb });
  }
  return stills;
}

// The frame `at` seconds into `file`, scaled to `width`×`height`, as RGB.
const frameAt = (file: string, at: number, width: number, height: number) =>
  execFileSync(
    "ffmpeg",
    [
      "-v",
      "error",
      "-ss",
      String(at),
      "-i",
      file,
      "-frames:v",
      "1",
      "-vf",
      `scale=${width}:${height}:flags=bilinear`,
    ].concat(["-f", "rawvideo", "-pix_fmt", "rgb24", "-"]),
    { maxBuffer: 16 << 20 },
  );

// PSNR of two RGB pictures of the same size, over all three channels.
function psnr(a: Buffer, b: Buffer): number {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += (a[i] - b[i]) ** 2;
  const mse = sum / a.length;
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

// The program's own process (the driver starts it with this desktop's home).
function programPid(): number {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (path.basename(argv[0] ?? "") !== "halvex") continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${desktop.home}`))
        return Number(entry);
    } catch {
      // A process that ended meanwhile.
    }
  }
  throw new Error("the program's process was not found");
}

// Ends the program (or the driver's session of a killed one) and starts it
// again on the same home.
async function restartProgram() {
  await app.close().catch(() => {});
  app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`, 30_000);
}
