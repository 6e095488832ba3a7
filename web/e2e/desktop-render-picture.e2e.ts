// The rendered picture in the real program, for the sources users bring:
// footage with grain, motion and a hard cut, stored with non-square pixels
// (135:176, HDV's 4:3), rotation metadata, an odd size, 50 frames a second,
// a variable frame rate and 10-bit samples. Each is rendered through the
// page's render into the project's exports folder; every output frame is
// compared with the same source frame cropped and scaled by FFmpeg (the
// frames around the cut among them), captions are looked for in their box,
// and the stream's bitrate, rate buffer and key frames are read back. A
// caption whose fill inverts the video is looked for in the video under it.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { bundleFixture } from "./support/browserBundle";
import { desktopUnavailable, runBundle, startDesktop, type Desktop, type Session } from "./support/desktop";
import { x264Options } from "./support/media";
import { comparePicture, pictureFailures, summary } from "./support/picture";
import {
  centredWindow,
  frameTimes,
  makeSource,
  referenceFilter,
  SOURCE_KINDS,
  type SourceKind,
} from "./support/sources";

type Fixture = typeof import("./fixtures/desktopRender");
const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program picture test: ${missing}`);

let desktop: Desktop;
let app: Session;

// The render's bitrate of each output size at standard quality.
const FORMATS: Record<string, { width: number; height: number; bitrate: number }> = {
  "vertical-short": { width: 1080, height: 1920, bitrate: 6_000_000 },
  instagram: { width: 1080, height: 1080, bitrate: 3_474_000 },
  youtube: { width: 1920, height: 1080, bitrate: 6_000_000 },
  "instagram-portrait": { width: 1080, height: 1350, bitrate: 4_294_000 },
};

// Each source in one format, with captions on for some; 2 s of it, the cut
// in the middle.
const CASES: [string, SourceKind, { formatId: string; captions: boolean }][] = SOURCE_KINDS.map((k, i) => [
  k.name,
  k,
  {
    formatId: [
      "vertical-short",
      "instagram",
      "vertical-short",
      "instagram-portrait",
      "instagram",
      "vertical-short",
      "youtube",
      "vertical-short",
    ][i],
    captions: i % 3 === 0,
  },
]);
const SEGMENT = { startSec: 0.6, endSec: 2.6 };

beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  for (const [, k] of CASES) makeSource(path.join(desktop.home, `${k.name.replace(/[^a-z0-9]+/gi, "-")}.mp4`), k);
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

function videoStream(file: string) {
  const info = JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-of", "json", "-show_streams", "-show_format", file], {
      encoding: "utf8",
    }),
  );
  const packets = JSON.parse(
    execFileSync(
      "ffprobe",
      ["-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags,size", file],
      { encoding: "utf8", maxBuffer: 1 << 26 },
    ),
  ).packets as { pts_time: string; flags: string; size: string }[];
  const video = info.streams.find((s: { codec_type: string }) => s.codec_type === "video");
  return { video, format: info.format, packets };
}

test.skipIf(missing).each(CASES)(
  "%s: renders, and every frame is its own source frame reframed",
  async (name, kind, c) => {
    const source = path.join(desktop.home, `${name.replace(/[^a-z0-9]+/gi, "-")}.mp4`);
    const times = frameTimes(source);
    // The source frames the clip takes: those overlapping it.
    const taken = times
      .map((t, i) => ({ t, i, end: times[i + 1] ?? t + 1 / kind.rate }))
      .filter((f) => f.t < SEGMENT.endSec - 1e-9 && f.end > SEGMENT.startSec + 1e-9);
    const pc = { name, formatId: c.formatId, captions: c.captions, segment: SEGMENT };
    const r = await app.executeAsync<{ ok: Awaited<ReturnType<Fixture["renderPicture"]>> } | { error: string }>(
      `const done = arguments[arguments.length - 1]; window.HxDesk.renderPicture(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, ${JSON.stringify(pc)}, ${JSON.stringify(taken.map((f) => f.t))}).then((ok) => done({ ok }), (e) => done({ error: String(e) }));`,
    );
    if ("error" in r) throw new Error(`${r.error}\n${desktop.output.text.slice(-3000)}`);
    const { filePath, diagnostics, captions } = r.ok;
    const out = FORMATS[c.formatId];

    // The picture as shown, as the program measured it: the sample aspect
    // and the rotation applied.
    const [dw, dh] = String(diagnostics.display).split("x").map(Number);
    const turned = kind.rotation === 90 || kind.rotation === 270;
    const shownWidth = kind.sar ? (kind.width * kind.sar[0]) / kind.sar[1] : kind.width;
    expect(turned ? [dh, dw] : [dw, dh], "display size").toEqual([expect.closeTo(shownWidth, -0.5), kind.height]);
    const display = { width: dw, height: dh };
    const cut = taken.findIndex((f) => f.t >= kind.cutSec - 1e-6);
    const want = {
      output: filePath,
      reference: [
        "-i",
        source,
        "-vf",
        referenceFilter(
          turned ? { width: kind.height, height: kind.width } : { width: kind.width, height: kind.height },
          display,
          centredWindow(display, out),
          out,
          taken[0].i,
          taken.length,
        ),
      ],
      count: taken.length,
      size: { width: out.width, height: out.height },
      cuts: [cut],
      captionBox: captions.box,
      captionFrames: captions.drawn,
      captions: c.captions,
    };
    const report = comparePicture(want);
    const x264 = x264Options(filePath);
    const told = `${summary(report)}; x264 ${[...x264].map(([k, v]) => `${k}=${v}`).join(" ")}`;
    expect(pictureFailures(want, report), told).toEqual([]);

    const { video, packets } = videoStream(filePath);
    expect(video).toMatchObject({ codec_name: "h264", profile: "High", width: out.width, height: out.height });
    expect(video.sample_aspect_ratio ?? "1:1").toBe("1:1");
    // Frames keep their own times, shifted to the clip's start.
    const pts = packets.map((p) => Number(p.pts_time)).sort((a, b) => a - b);
    const expected = taken.map((f) => Math.max(0, f.t - SEGMENT.startSec));
    expect(pts).toHaveLength(expected.length);
    pts.forEach((t, i) => expect(t, `time of frame ${i}`).toBeCloseTo(expected[i], 2));

    // The rate control the render asked for, as x264 ran it, and what it gave.
    const fps = taken.length / (SEGMENT.endSec - SEGMENT.startSec);
    expect(Number(x264.get("bitrate")), "bitrate").toBe(out.bitrate / 1000);
    expect(Number(x264.get("vbv_maxrate")), "rate buffer's rate").toBe(out.bitrate / 1000);
    // A short clip's buffer is half a second of the bitrate, a long one's a second.
    expect(Number(x264.get("vbv_bufsize")), "rate buffer").toBeGreaterThanOrEqual(Math.floor(out.bitrate / 2000));
    expect(Number(x264.get("vbv_bufsize")), "rate buffer").toBeLessThanOrEqual(out.bitrate / 1000);
    const keyint = Number(x264.get("keyint"));
    expect(keyint / fps, "key frame spacing (s)").toBeCloseTo(2, 0);
    const keys = packets.filter((p) => p.flags.includes("K")).map((p) => Number(p.pts_time));
    expect(Math.min(...keys)).toBe(0);
    // Two seconds are too short for the rate control to settle (FFmpeg at
    // the same settings lands 10-15 % off there too): the figure held within
    // 5 % is the render benchmark's, over 20 s; here only a grossly wrong
    // rate (one frame's budget a second, say) fails.
    const bits = packets.reduce((a, p) => a + Number(p.size) * 8, 0);
    const duration = SEGMENT.endSec - SEGMENT.startSec;
    expect(bits / duration / out.bitrate, "bitrate against the render's figure").toBeGreaterThan(0.75);
    expect(bits / duration / out.bitrate).toBeLessThan(1.25);
  },
  180_000,
);

// R, G and B of `frames` (indices) of a decode through `args` (the input
// and its filters), the video's Y, U and V read as BT.709 as the render
// tags them: three planes (G, B, R) a frame.
function rgbFrames(args: string[], size: number, frames: number[]): Buffer[] {
  const pick = frames.map((n) => `eq(n\\,${n})`).join("+");
  const convert = `select='${pick}',scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=gbrp`;
  const at = args.indexOf("-vf");
  const input = at < 0 ? [...args, "-vf", convert] : args.map((a, i) => (i === at + 1 ? `${a},${convert}` : a));
  const raw = execFileSync(
    "ffmpeg",
    ["-v", "error", ...input, "-an", "-fps_mode", "passthrough", "-f", "rawvideo", "-"],
    {
      maxBuffer: 1 << 28,
    },
  );
  return frames.map((_, i) => raw.subarray(i * 3 * size, (i + 1) * 3 * size));
}

test.skipIf(missing)(
  "kinetic-02: the caption's fill inverts the video under it",
  async () => {
    const [name, kind] = CASES[5];
    const source = path.join(desktop.home, `${name.replace(/[^a-z0-9]+/gi, "-")}.mp4`);
    const times = frameTimes(source);
    const taken = times
      .map((t, i) => ({ t, i }))
      .filter((f) => f.t < SEGMENT.endSec - 1e-9 && f.t + 1 / kind.rate > SEGMENT.startSec + 1e-9);
    const pc = {
      name: `${name} kinetic`,
      formatId: "vertical-short",
      captions: true,
      presetId: "kinetic-02",
      segment: SEGMENT,
    };
    const last = taken[taken.length - 1].t;
    const script = `const done = arguments[arguments.length - 1]; const c = ${JSON.stringify(pc)}; window.HxDesk.renderPicture(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, c).then((ok) => done({ ok, fills: window.HxDesk.fillInterior(c, ${last}) }), (e) => done({ error: String(e) }));`;
    const r = await app.executeAsync<
      { ok: Awaited<ReturnType<Fixture["renderPicture"]>>; fills: number[] } | { error: string }
    >(script);
    if ("error" in r) throw new Error(`${r.error}\n${desktop.output.text.slice(-3000)}`);
    const out = FORMATS["vertical-short"];
    const display = { width: kind.width, height: kind.height };
    expect(r.fills.length, "pixels inside the fill").toBeGreaterThan(2000);
    // The last frames, the word long settled, against their own source frames.
    const frames = [taken.length - 3, taken.length - 2, taken.length - 1];
    const size = out.width * out.height;
    const reference = [
      "-i",
      source,
      "-vf",
      referenceFilter(display, display, centredWindow(display, out), out, taken[0].i, taken.length),
    ];
    const ours = rgbFrames(["-i", r.ok.filePath], size, frames);
    const theirs = rgbFrames(reference, size, frames);
    // The active word's fill, gold (#FFD700), in the planes' order G, B, R.
    const gold = [215, 0, 255];
    frames.forEach((n, k) => {
      // Mean distance over the fill's pixels and channels from what the
      // difference makes of the source frame, from a plain fill, and from
      // the source frame itself.
      let inverted = 0;
      let plain = 0;
      let untouched = 0;
      for (const at of r.fills)
        for (let p = 0; p < 3; p++) {
          const o = ours[k][p * size + at];
          const s = theirs[k][p * size + at];
          inverted += Math.abs(o - Math.abs(s - gold[p]));
          plain += Math.abs(o - gold[p]);
          untouched += Math.abs(o - s);
        }
      const m = (v: number) => v / (3 * r.fills.length);
      const told = `frame ${n}: ${m(inverted).toFixed(1)} from the difference, ${m(plain).toFixed(1)} from a plain fill, ${m(untouched).toFixed(1)} from the source`;
      expect(m(inverted), told).toBeLessThan(12);
      expect(m(plain), told).toBeGreaterThan(3 * m(inverted));
      expect(m(untouched), told).toBeGreaterThan(3 * m(inverted));
    });
  },
  180_000,
);
