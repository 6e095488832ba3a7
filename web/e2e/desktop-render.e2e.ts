// Rendering in the real program: the program's first render with spoken
// captions, in the page's own caption faces, checked frame by frame; a clip
// with AAC audio into the project's exports folder, its export row seen by
// halvex-mcp, playback in a video element, a failed registration retried,
// and a close that waits for pending writes; and chunk writes: an export and a project data file of
// several 8 MiB chunks written through the page's host over the window's
// ipc scheme, each file on disk compared with the page's bytes byte for
// byte, a raw body sent to no command refused and the writes going on.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { bundleFixture } from "./support/browserBundle";
import {
  desktopUnavailable,
  programDatabase,
  projectDataDir,
  runBundle,
  startDesktop,
  type Desktop,
  type Session,
} from "./support/desktop";
import { makeTestVideo } from "./support/media";
import { captionPsnr, comparePicture, gray, pictureFailures, summary } from "./support/picture";
import { centredWindow, frameTimes, makeSource, referenceFilter, SOURCE_KINDS } from "./support/sources";
import { listExports } from "./support/mcp";
import { CHUNK_BYTES, patternBytes } from "./fixtures/chunkWrites";

type Fixture = typeof import("./fixtures/desktopRender");
const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program render test: ${missing}`);

let desktop: Desktop;
let app: Session;
let source: string;
// Footage with grain, motion and a hard cut at 1.5 s, 30 frames a second.
const SPOKEN_KIND = SOURCE_KINDS.find((k) => k.name === "odd size 1918x1078")!;
let spokenSource: string;
const SEGMENT = { startSec: 0.6, endSec: 2.6 };

beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  source = path.join(desktop.home, "source.mp4");
  makeTestVideo(source, {
    width: 1920,
    height: 1080,
    rate: 30,
    seconds: 6,
    audio: { frequency: 440, sampleRate: 48000 },
  });
  spokenSource = path.join(desktop.home, "spoken.mp4");
  makeSource(spokenSource, SPOKEN_KIND);
  const bundle = await bundleFixture("desktopRender.ts", "HxDesk");
  app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  // A render and its playback on a busy machine may take longer than the
  // driver's 30 s default for a script.
  await app.command("POST", "/timeouts", { script: 120_000 });
  await runBundle(app, bundle, "HxDesk");
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
});

const exportsDir = (projectId: string) => path.join(projectDataDir(desktop, projectId), "exports");

function probe(file: string) {
  return JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-of", "json", "-show_streams", "-show_format", file], {
      encoding: "utf8",
    }),
  );
}

const run = <T>(call: string) =>
  app
    .executeAsync<{ ok: T } | { error: string }>(
      `const done = arguments[arguments.length - 1]; Promise.resolve().then(() => ${call}).then((ok) => done({ ok }), (e) => done({ error: String(e) + " " + String(e && e.cause && (e.cause.message || e.cause)) }));`,
    )
    .then(
      (r) => {
        if ("error" in r) throw new Error(r.error);
        return r.ok;
      },
      (e: Error) => {
        throw new Error(`${e.message}\n${desktop.output.text.slice(-4000)}`);
      },
    );

// First in the file, so the render is the program's first with captions,
// as a user's first render after starting it, in the faces the program's
// page declares: they may still be coming into use. Spoken words in groups
// that come and go: every pixel outside what the captions ever cover is its
// source frame's, and inside it each probed frame shows the captions the
// caption renderer draws at that frame's own time (word entrances, a group
// change), in the preset's own face, nearer than those of the frames beside
// it.
test.skipIf(missing)(
  "spoken captions: every frame shows the captions of its own time over its own source frame",
  async () => {
    const kind = SPOKEN_KIND;
    const source = spokenSource;
    const times = frameTimes(source);
    const taken = times
      .map((t, i) => ({ t, i, end: times[i + 1] ?? t + 1 / kind.rate }))
      .filter((f) => f.t < SEGMENT.endSec - 1e-9 && f.end > SEGMENT.startSec + 1e-9);
    const pc = { name: "spoken", formatId: "vertical-short", captions: true, spoken: true, segment: SEGMENT };
    const r = await app.executeAsync<{ ok: Awaited<ReturnType<Fixture["renderPicture"]>> } | { error: string }>(
      `const done = arguments[arguments.length - 1]; window.HxDesk.renderPicture(${JSON.stringify(source)}, ${JSON.stringify(crypto.randomUUID())}, ${JSON.stringify(pc)}, ${JSON.stringify(taken.map((f) => f.t))}).then((ok) => done({ ok }), (e) => done({ error: String(e) }));`,
    );
    if ("error" in r) throw new Error(`${r.error}\n${desktop.output.text.slice(-3000)}`);
    const { filePath, captions } = r.ok;
    const size = { width: 1080, height: 1920 };
    const display = { width: kind.width, height: kind.height };
    const reference = [
      "-i",
      source,
      "-vf",
      referenceFilter(display, display, centredWindow(display, size), size, taken[0].i, taken.length),
    ];
    const want = {
      output: filePath,
      reference,
      count: taken.length,
      size,
      cuts: [taken.findIndex((f) => f.t >= kind.cutSec - 1e-6)],
      captionBox: captions.box,
      captionFrames: captions.drawn,
      captions: true,
    };
    const report = comparePicture(want);
    expect(pictureFailures(want, report), summary(report)).toEqual([]);

    // Words enter at 0, 0.3, 0.6 and 0.9 s of the clip, the next group at 1.2 s.
    const box = captions.box!;
    const probed = [2, 10, 19, 28, 37, 45];
    const layers = new Map<number, Uint8Array>();
    for (const n of new Set(probed.flatMap((n) => [n - 1, n, n + 1]))) {
      const text = await app.executeAsync<string>(
        `const done = arguments[arguments.length - 1]; done(window.HxDesk.captionPixels(${JSON.stringify(pc)}, ${taken[n].t}, ${JSON.stringify(box)}));`,
      );
      layers.set(n, Buffer.from(text, "base64"));
    }
    const ours = gray(["-i", filePath], size.width * size.height);
    const theirs = gray(reference, size.width * size.height);
    const told: string[] = [];
    const wrong = probed.filter((n) => {
      const [before, own, after] = [n - 1, n, n + 1].map((k) =>
        captionPsnr(ours[n], theirs[n], size.width, box, layers.get(k)!),
      );
      told.push(
        `frame ${n}: ${own.toFixed(1)} dB against its own time's captions, ${before.toFixed(1)} / ${after.toFixed(1)} against the frames beside it`,
      );
      return own < 24 || own < Math.max(before, after) - 0.5;
    });
    expect(wrong, told.join("; ")).toEqual([]);
  },
  180_000,
);

// Two whole chunks and a short last one whose length is no multiple of a page.
const SIZE = 2 * CHUNK_BYTES + 3 * 1024 * 1024 + 5;

test.skipIf(missing)(
  "an export and a project data file written in 8 MiB chunks hold the page's bytes exactly",
  async () => {
    const projectId = crypto.randomUUID();
    const cases = [
      {
        command: "write_trovel_export_file_bytes_at",
        fileName: "clip-01.mp4.partial",
        file: path.join(projectDataDir(desktop, projectId), "exports", "clip-01.mp4.partial"),
      },
      {
        command: "write_trovel_project_data_bytes_at",
        fileName: "range.mp4",
        file: path.join(projectDataDir(desktop, projectId), "range.mp4"),
      },
    ];
    for (const c of cases) {
      const chunks = await run<number>(
        `window.HxDesk.writeInChunks(${JSON.stringify(c.command)}, ${JSON.stringify(projectId)}, ${JSON.stringify(c.fileName)}, ${SIZE})`,
      );
      expect(chunks, c.command).toBe(3);
      const written = readFileSync(c.file);
      expect(written.byteLength, c.command).toBe(SIZE);
      // Compared whole, not through the test framework's diff of 19 MiB.
      expect(Buffer.compare(written, Buffer.from(patternBytes(0, SIZE))), c.command).toBe(0);
    }

    // A body that reaches no command is never read; the window goes on
    // serving writes after it.
    expect(await run<string>(`window.HxDesk.rawToUnknownCommand()`)).toBe("Command no_such_write_command not found");
    await run(
      `window.HxDesk.writeInChunks("write_trovel_export_file_bytes_at", ${JSON.stringify(projectId)}, "after.partial", ${CHUNK_BYTES + 1})`,
    );
    expect(
      Buffer.compare(
        readFileSync(path.join(projectDataDir(desktop, projectId), "exports", "after.partial")),
        Buffer.from(patternBytes(0, CHUNK_BYTES + 1)),
      ),
    ).toBe(0);
  },
  120_000,
);

test.skipIf(missing)(
  "a clip with AAC audio renders into exports, registers after one failed try, lists in halvex-mcp and plays",
  async () => {
    const projectId = crypto.randomUUID();
    const outcome = await run<Awaited<ReturnType<Fixture["renderAndRegister"]>>>(
      `window.HxDesk.renderAndRegister(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, 1, true, [{ startSec: 0, endSec: 2 }, { startSec: 5, endSec: 6 }])`,
    );
    expect(outcome.firstError).toBe("TrovelExportRegistrationError");
    expect(outcome.pendingAfterFailure).toBe(1);
    expect(outcome.retried).toBe(1);

    const file = path.join(exportsDir(projectId), outcome.fileName);
    expect(outcome.filePath).toBe(file);
    expect(statSync(file).size).toBe(outcome.fileSize);
    const info = probe(file);
    const video = info.streams.find((s: { codec_type: string }) => s.codec_type === "video");
    const audio = info.streams.find((s: { codec_type: string }) => s.codec_type === "audio");
    expect(video).toMatchObject({ codec_name: "h264", width: 1080, height: 1920 });
    expect(audio).toMatchObject({ codec_name: "aac" });
    expect(video.sample_aspect_ratio ?? "1:1").toBe("1:1");
    expect(Number(info.format.duration)).toBeCloseTo(3, 1);
    // Every frame is kept, the first one included, and the file starts with a
    // key frame at 0.
    const packets = JSON.parse(
      execFileSync(
        "ffprobe",
        ["-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags", file],
        { encoding: "utf8" },
      ),
    ).packets as { pts_time: string; flags: string }[];
    expect(packets).toHaveLength(90);
    const first = packets.reduce((a, p) => (Number(p.pts_time) < Number(a.pts_time) ? p : a));
    expect(Number(first.pts_time)).toBe(0);
    expect(first.flags).toContain("K");

    const rows = listExports(desktop).filter((r) => r.projectId === projectId);
    expect(rows).toHaveLength(1);

    const played = await run<{ width: number; height: number; duration: number }>(
      `window.HxDesk.play(${JSON.stringify(outcome.previewUrl)})`,
    );
    expect(played).toMatchObject({ width: 1080, height: 1920 });
    expect(played.duration).toBeCloseTo(3, 1);
  },
  150_000,
);

test.skipIf(missing)("a render stopped partway ends with the abort error and leaves no partial file", async () => {
  const outcome = await run<Awaited<ReturnType<Fixture["renderAborted"]>>>(
    `window.HxDesk.renderAborted(${JSON.stringify(source)}, ${JSON.stringify(crypto.randomUUID())}, [{ startSec: 0, endSec: 6 }])`,
  );
  expect(outcome.progressed).toBeGreaterThan(0.05);
  expect(outcome.error).toBe("AbortError: Conversion aborted");
  expect(outcome.partialLeft).toBe(false);
});

test.skipIf(missing)(
  "closing the window with pending writes writes them first, then the program ends with the file complete",
  async () => {
    const projectId = crypto.randomUUID();
    const outcome = await run<Awaited<ReturnType<Fixture["renderAndRegister"]>>>(
      `window.HxDesk.renderAndRegister(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, 1, false, [{ startSec: 1, endSec: 4 }])`,
    );
    expect(outcome.pendingAfterFailure).toBe(1);
    expect(listExports(desktop).filter((r) => r.projectId === projectId)).toHaveLength(0);

    await run(`window.HxDesk.closeWithPendingWrites(${JSON.stringify(projectId)}).then(() => null)`);
    // The window goes once the flush is done; nothing else announces it.
    const deadline = Date.now() + 20_000;
    while (
      await desktop.xTool(["xdotool", "search", "--name", "^Halvex$"]).then(
        (o) => o.trim() !== "",
        () => false,
      )
    ) {
      if (Date.now() > deadline) throw new Error("the window stayed open");
      await new Promise((r) => setTimeout(r, 100));
    }

    expect(listExports(desktop).filter((r) => r.projectId === projectId)).toHaveLength(1);
    const file = path.join(exportsDir(projectId), outcome.fileName);
    expect(statSync(file).size).toBe(outcome.fileSize);
    expect(Number(probe(file).format.duration)).toBeCloseTo(3, 1);
    const db = programDatabase(desktop);
    expect(existsSync(db)).toBe(true);
    const stored = execFileSync(
      "python3",
      [
        "-c",
        "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print(c.execute(\"select payload_json from local_records where namespace='trovel-settings' and record_key=?\", (sys.argv[2],)).fetchone()[0])",
        db,
        projectId,
      ],
      { encoding: "utf8" },
    );
    expect(JSON.parse(stored).captions.presetId).toBe("closing-check");
  },
);
