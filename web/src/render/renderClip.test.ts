import { describe, expect, test, vi } from "vitest";
import type { RunNativeJob } from "../jobs/nativeJobs";
import { makeNativeFile } from "../media/mediaSource";
import type { RenderSchema } from "../reframe/framing";
import { findFormat } from "../session/formats";
import { defaultSettings } from "../session/settings";
import type { OverlayPicture } from "./compose";
import { CuePlan, cueBody, type Cue } from "./cues";
import type { ExportFileSink } from "./exportSink";
import { renderClip, type RenderHost, type RenderProbe } from "./renderClip";

vi.mock("../captions/fonts", () => ({ loadCaptionFonts: async () => {} }));

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });

// A layout that jumps at a cut at 1 s and splits in two from 2 s.
const schema: RenderSchema = {
  renderSchemaVersion: 1,
  clipStart: 0,
  clipEnd: 6,
  layoutTracks: {
    "9-16": {
      targetAspectRatio: 9 / 16,
      samples: [
        { t: 0, mode: "single-crop", viewports: [box(0, 0, 0.3, 1)] },
        { t: 1, mode: "single-crop", viewports: [box(0.6, 0, 0.3, 1)], cut: true },
        { t: 2, mode: "split", viewports: [box(0, 0, 0.5, 0.5), box(0.5, 0.5, 0.5, 0.5)] },
      ],
    },
  },
};

const probeOf = (frameTimes: number[], display = { width: 1920, height: 1080 }): RenderProbe => ({
  displayWidth: display.width,
  displayHeight: display.height,
  codedWidth: display.width,
  codedHeight: display.height,
  rotation: 0,
  sampleAspect: [1, 1],
  frameRate: 30,
  durationSec: 10,
  hasAudio: true,
  frameTimes,
});

// Parses a cue push body as the native side does.
function parseBody(body: Uint8Array): { cues: Cue[]; end: boolean; payload: Uint8Array } {
  const length = new DataView(body.buffer, body.byteOffset).getUint32(0, true);
  const json = JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + length)));
  return { ...json, payload: body.subarray(4 + length) };
}

// A stand-in of the native render: it takes the probe's frames in order,
// each only once a cue at or after its time has come (or the end), reports
// progress after every few frames and answers its result at the end.
function fakeNative(probe: RenderProbe, options: { failPushes?: boolean; reportEvery?: number } = {}) {
  const calls: { command: string; args?: Record<string, unknown>; headers?: Record<string, string> }[] = [];
  const pushes: { cues: Cue[]; end: boolean; payload: Uint8Array; reportedOutputSec: number }[] = [];
  let cuesUntil = -Infinity;
  let ended = false;
  let reportedOutputSec = 0;
  let kick: () => void = () => {};
  const cancelled: string[] = [];
  const host: RenderHost = {
    sessionId: () => "frontend-1",
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      calls.push({ command, args });
      if (command === "probe_trovel_render_source") return probe as T;
      return null as T;
    },
    async invokeRaw<T>(command: string, body: Uint8Array, headers?: Record<string, string>): Promise<T> {
      calls.push({ command, headers });
      if (options.failPushes) throw new Error("Unknown render job.");
      const batch = parseBody(body);
      pushes.push({ ...batch, reportedOutputSec });
      if (batch.cues.length) cuesUntil = batch.cues[batch.cues.length - 1].t;
      ended ||= batch.end;
      kick();
      return { accepted: batch.cues.length, queuedSec: 0 } as T;
    },
    async runNativeJob<R>(req: RunNativeJob): Promise<R> {
      calls.push({ command: req.startCommand, args: req.args });
      req.onStarted?.();
      const every = options.reportEvery ?? 5;
      const cues = req.args?.cues === true;
      for (let i = 0; i < probe.frameTimes.length; i++) {
        const t = probe.frameTimes[i];
        while (cues && !ended && cuesUntil < t - 1e-4) {
          if (req.signal?.aborted) {
            cancelled.push(req.jobId);
            throw new DOMException("Conversion aborted", "AbortError");
          }
          await new Promise<void>((resolve) => {
            kick = resolve;
            req.signal?.addEventListener("abort", () => resolve(), { once: true });
          });
        }
        if (i % every === every - 1) {
          reportedOutputSec = (i + 1) / 30;
          req.onProgress?.({ frames: i + 1, outputSec: reportedOutputSec, sourceSec: t, ratio: (i + 1) / 90 });
          await Promise.resolve();
        }
      }
      return {
        frames: probe.frameTimes.length,
        durationSec: 3,
        fileSize: 1000,
        width: 1080,
        height: 1920,
        bitrate: 6e6,
        encodeSec: 1,
        fps: 90,
      } as R;
    },
  };
  return { host, calls, pushes, cancelled };
}

const sink = (): ExportFileSink & { aborted: number } => {
  const s = {
    aborted: 0,
    projectId: "p1",
    relativePath: "exports/a.mp4",
    fileName: "a.mp4",
    partialFileName: "a.mp4.partial",
    finalize: async () => {
      throw new Error("not here");
    },
    abort: async () => {
      s.aborted++;
    },
  };
  return s;
};

const times = (from: number, to: number) =>
  Array.from({ length: Math.round((to - from) * 30) }, (_, i) => Number((from + i / 30).toFixed(6)));

describe("a native render", () => {
  test("probes, starts the job with the output's parameters, plans every frame and reports the encode", async () => {
    // Two windows, 0–2 s and 5–6 s: 90 frames, a 3 s gap in source time.
    const frameTimes = [...times(0, 2), ...times(5, 6)];
    const native = fakeNative(probeOf(frameTimes));
    const progress: number[] = [];
    const lines: string[] = [];
    const settings = defaultSettings();
    settings.audio.mute = true;
    const out = sink();
    const result = await renderClip({
      source: makeNativeFile("/v/talk.mp4", "talk.mp4"),
      format: findFormat("vertical-short")!,
      frame: { settings, captionGroups: [], analysis: schema },
      clipWindow: {
        segments: [
          { startSec: 0, endSec: 2 },
          { startSec: 5, endSec: 6 },
        ],
      },
      sink: out,
      host: native.host,
      onProgress: (r) => progress.push(r),
      onDiagnostics: (line) => lines.push(line),
    });
    expect(result).toEqual({ kind: "disk-encoded" });
    expect(native.calls[0]).toEqual({
      command: "probe_trovel_render_source",
      args: {
        filePath: "/v/talk.mp4",
        segments: [
          { startSec: 0, endSec: 2 },
          { startSec: 5, endSec: 6 },
        ],
      },
    });
    const start = native.calls.find((c) => c.command === "start_trovel_clip_render")!;
    expect(start.args).toMatchObject({
      filePath: "/v/talk.mp4",
      projectId: "p1",
      partialFileName: "a.mp4.partial",
      width: 1080,
      height: 1920,
      bitrate: 6_000_000,
      keyframeIntervalSec: 2,
      muteAudio: true,
      cues: true,
    });
    expect(native.calls.find((c) => c.headers)?.headers?.["x-trovel-job-id"]).toMatch(/^render-/);
    expect(native.calls.find((c) => c.headers)?.headers?.["x-trovel-session-id"]).toBe("frontend-1");

    // Every frame time has its cue, in order; the last push ends the plan.
    const cues = native.pushes.flatMap((p) => p.cues);
    expect(cues.map((c) => c.t)).toEqual(frameTimes);
    expect(native.pushes.at(-1)!.end).toBe(true);
    expect(native.pushes.slice(0, -1).every((p) => !p.end)).toBe(true);
    // No push runs more than the lookahead (2 s of output, a frame's slack)
    // past what the render had reported; the 3 s gap between the windows
    // never stalls it.
    const outputOf = (t: number) => (t < 2 ? t : 2 + (t - 5));
    for (const p of native.pushes) {
      const last = outputOf(p.cues.at(-1)!.t);
      expect(last, `push ending at ${p.cues.at(-1)!.t}`).toBeLessThanOrEqual(p.reportedOutputSec + 2 + 1e-6);
    }
    expect(native.pushes.length).toBeGreaterThan(1);

    // Panels as fractions of the display frame: the left window until the
    // cut at 1 s, the right one after, two stacked halves in the split.
    const at = (t: number) => cues.find((c) => Math.abs(c.t - t) < 1e-6)!;
    const left = at(0.5).panels;
    expect(left).toHaveLength(1);
    expect(left[0]).toMatchObject({ dx: 0, dy: 0, dw: 1080, dh: 1920 });
    expect(left[0].sx).toBeLessThan(0.05);
    expect((left[0].sw * 1920) / (left[0].sh * 1080)).toBeCloseTo(1080 / 1920, 4);
    expect(at(1).panels[0].sx).toBeCloseTo(0.6, 6);
    expect(at(0.966667).panels[0].sx).toBeLessThan(0.05);
    expect(at(5.5).panels.map((p) => [p.dx, p.dy, p.dw, p.dh])).toEqual([
      [0, 0, 1080, 960],
      [0, 960, 1080, 960],
    ]);
    expect(cues.every((c) => c.overlay === null)).toBe(true);

    expect(progress.at(-1)).toBe(1);
    expect(progress.slice(0, -1).every((r) => r <= 0.99)).toBe(true);
    expect(lines).toEqual(["render vertical-short: encoded"]);
    expect(out.aborted).toBe(0);
  });

  test("without an analysis or an overlay the native side crops the centre and no cue is sent", async () => {
    const native = fakeNative(probeOf(times(0, 1)));
    await renderClip({
      source: makeNativeFile("/v/talk.mp4", "talk.mp4"),
      format: findFormat("instagram")!,
      frame: { settings: defaultSettings(), captionGroups: [] },
      sink: sink(),
      host: native.host,
    });
    expect(native.calls.find((c) => c.command === "start_trovel_clip_render")!.args).toMatchObject({
      cues: false,
      segments: null,
      width: 1080,
      height: 1080,
    });
    expect(native.pushes).toHaveLength(0);
  });

  test("a failing cue push ends the job with its own error and removes the partial file", async () => {
    const native = fakeNative(probeOf(times(0, 3)), { failPushes: true });
    const out = sink();
    await expect(
      renderClip({
        source: makeNativeFile("/v/talk.mp4", "talk.mp4"),
        format: findFormat("vertical-short")!,
        frame: { settings: defaultSettings(), captionGroups: [], analysis: schema },
        sink: out,
        host: native.host,
      }),
    ).rejects.toThrow("Unknown render job.");
    expect(native.cancelled).toHaveLength(1);
    expect(out.aborted).toBe(1);
  });

  test("an abort cancels the job with the abort error and removes the partial file", async () => {
    const native = fakeNative(probeOf(times(0, 3)));
    const controller = new AbortController();
    const out = sink();
    const failure = renderClip({
      source: makeNativeFile("/v/talk.mp4", "talk.mp4"),
      format: findFormat("vertical-short")!,
      frame: { settings: defaultSettings(), captionGroups: [], analysis: schema },
      sink: out,
      host: native.host,
      onProgress: (r) => {
        if (r > 0.1) controller.abort();
      },
      signal: controller.signal,
    }).catch((e: unknown) => e);
    expect(await failure).toMatchObject({ name: "AbortError", message: "Conversion aborted" });
    expect(out.aborted).toBe(1);
  });

  test("a source that is no file on this computer is refused before any work", async () => {
    const native = fakeNative(probeOf([]));
    const out = sink();
    await expect(
      renderClip({
        source: "blob:x",
        format: findFormat("vertical-short")!,
        frame: { settings: defaultSettings(), captionGroups: [] },
        sink: out,
        host: native.host,
      }),
    ).rejects.toThrow("This video cannot be rendered: it is not a file on this computer.");
    expect(native.calls).toHaveLength(0);
    expect(out.aborted).toBe(1);
  });
});

describe("the overlay of the frame plan", () => {
  // Pictures by time: a caption that holds still from 0 to 1 s (key "a"),
  // one that moves (no key) but draws the same pixels at 1.0 and 1.1 s, and
  // nothing from 1.5 s.
  const picture = (value: number): OverlayPicture => ({
    top: 1600,
    rows: 2,
    pixels: new Uint8Array(1080 * 2 * 4).fill(value),
  });
  const painted: number[] = [];
  const source = {
    stillKey: (t: number) => (t < 1 ? "a" : t < 1.5 ? null : ""),
    paint: (t: number) => {
      painted.push(t);
      if (t >= 1.5) return null;
      return picture(t < 1 ? 7 : t < 1.15 ? 9 : 11);
    },
  };
  const plan = new CuePlan({
    frameTimes: [0, 0.5, 0.9, 1.0, 1.1, 1.2, 1.5, 1.6],
    display: { width: 1920, height: 1080 },
    out: { width: 1080, height: 1920 },
    frame: { formatId: "vertical-short" },
    segments: null,
    overlay: source,
  });

  test('a picture goes once, then as "same" while it stays the same, and its bytes sit where the cue says', () => {
    const batch = plan.batch(10);
    const overlays = batch.cues.map((c) => c.overlay);
    expect(overlays).toEqual([
      { top: 1600, rows: 2, offset: 0, length: 8640 },
      "same",
      "same",
      { top: 1600, rows: 2, offset: 8640, length: 8640 },
      "same",
      { top: 1600, rows: 2, offset: 17280, length: 8640 },
      null,
      null,
    ]);
    // A still picture is not drawn again; a moving one is, and compared.
    expect(painted).toEqual([0, 1.0, 1.1, 1.2, 1.5, 1.6]);
    expect(batch.end).toBe(true);
    const body = parseBody(cueBody(batch));
    expect(body.payload.length).toBe(3 * 8640);
    expect([body.payload[0], body.payload[8640], body.payload[17280]]).toEqual([7, 9, 11]);
    expect(body.cues).toEqual(batch.cues);
  });

  test("a picture with a difference layer sends both, each where the cue says, and repeats only when both match", () => {
    const layered = (value: number, fill: number | null): OverlayPicture => ({
      ...picture(value),
      ...(fill === null ? {} : { difference: new Uint8Array(1080 * 2 * 4).fill(fill) }),
    });
    // Same first layer throughout; the fills change at 0.2 s and go at 0.3 s.
    const pictures = [layered(7, 1), layered(7, 1), layered(7, 2), layered(7, null)];
    const fills = new CuePlan({
      frameTimes: [0, 0.1, 0.2, 0.3],
      display: { width: 1920, height: 1080 },
      out: { width: 1080, height: 1920 },
      frame: { formatId: "vertical-short" },
      segments: null,
      overlay: { stillKey: () => null, paint: (t) => pictures[Math.round(t * 10)] },
    });
    const batch = fills.batch(10);
    expect(batch.cues.map((c) => c.overlay)).toEqual([
      { top: 1600, rows: 2, offset: 0, length: 8640, difference: { offset: 8640, length: 8640 } },
      "same",
      { top: 1600, rows: 2, offset: 17280, length: 8640, difference: { offset: 25920, length: 8640 } },
      { top: 1600, rows: 2, offset: 34560, length: 8640 },
    ]);
    const body = parseBody(cueBody(batch));
    expect(body.payload.length).toBe(5 * 8640);
    expect([0, 8640, 17280, 25920, 34560].map((at) => body.payload[at])).toEqual([7, 1, 7, 2, 7]);
    // Both layers count towards the size bound: a picture of two 1 MiB
    // layers fills a batch of 1.5 MiB on its own.
    const big = new CuePlan({
      frameTimes: [0, 0.1],
      display: { width: 1920, height: 1080 },
      out: { width: 1080, height: 1920 },
      frame: { formatId: "vertical-short" },
      segments: null,
      overlay: {
        stillKey: () => null,
        paint: (t) => ({
          top: 0,
          rows: 2,
          pixels: new Uint8Array(1 << 20).fill(t * 10 + 1),
          difference: new Uint8Array(1 << 20).fill(9),
        }),
      },
    });
    const first = big.batch(10, 1.5 * (1 << 20));
    expect(first).toMatchObject({ full: true, end: false });
    expect(first.cues).toHaveLength(1);
    expect(first.payload.length).toBe(2 << 20);
  });

  test("a batch of moving pictures stops at its size bound and the next one goes on from there", () => {
    // A new picture every frame, 1 MiB each.
    const moving = new CuePlan({
      frameTimes: [0, 0.1, 0.2, 0.3, 0.4],
      display: { width: 1920, height: 1080 },
      out: { width: 1080, height: 1920 },
      frame: { formatId: "vertical-short" },
      segments: null,
      overlay: {
        stillKey: () => null,
        paint: (t) => ({ top: 0, rows: 2, pixels: new Uint8Array(1 << 20).fill(Math.round(t * 10)) }),
      },
    });
    const first = moving.batch(10, 2.5 * (1 << 20));
    expect(first.cues.map((c) => c.t)).toEqual([0, 0.1, 0.2]);
    expect(first).toMatchObject({ full: true, end: false });
    const second = moving.batch(10, 2.5 * (1 << 20));
    expect(second.cues.map((c) => c.t)).toEqual([0.3, 0.4]);
    expect(second).toMatchObject({ full: false, end: true });
    expect(second.cues[0].overlay).toEqual({ top: 0, rows: 2, offset: 0, length: 1 << 20 });
    expect(second.payload[1 << 20]).toBe(4);
  });
});
