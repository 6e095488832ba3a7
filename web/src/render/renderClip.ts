// One render of one clip in one output format. The native side decodes the
// source, scales and places the panels, blends the overlay, encodes H.264
// and AAC and writes the MP4 into the export sink's partial file; the page
// gives it what only the page knows: the output's size and bitrate, and the
// frame plan (the layout's panels and the caption and branding overlay of
// each frame time the native side will take), pushed a little ahead of the
// render's progress.
import { loadCaptionFonts } from "../captions/fonts";
import type { CaptionGroup } from "../captions/words";
import { invoke as hostInvoke, invokeRaw as hostInvokeRaw } from "../host/host";
import {
  abortError,
  createNativeJobId,
  getFrontendSessionId,
  runNativeJob as hostRunNativeJob,
  type RunNativeJob,
} from "../jobs/nativeJobs";
import { nativePathOf } from "../media/mediaSource";
import type { RenderSchema } from "../reframe/framing";
import type { Segment } from "../timeline/clipTime";
import { outputSizeOf, type OutputFormat } from "../session/formats";
import type { Settings } from "../session/settings";
import { OverlayPainter, type BrandingState, type FrameContext } from "./compose";
import { CUE_LOOKAHEAD_SEC, CuePlan, cueBody } from "./cues";
import { KEYFRAME_INTERVAL_SEC, cappedOutputSize, renderBitrate } from "./encoder";
import type { ExportFileSink } from "./exportSink";
import { logoCache } from "./logo";
import type { CommandName } from "../host/commands";

export interface RenderFrameContext {
  settings: Settings;
  captionGroups: readonly CaptionGroup[];
  // The clip's segments in source time, for caption timing.
  segments?: readonly Segment[];
  analysis?: RenderSchema | null;
  disabledCollageRegions?: ReadonlySet<string>;
  logo?: ImageBitmap | null;
}

// The commands a render uses; the program's own host unless a test gives one.
export interface RenderHost {
  invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>): Promise<T>;
  invokeRaw<T = unknown>(command: CommandName, body: Uint8Array, headers?: Record<string, string>): Promise<T>;
  runNativeJob<R = unknown>(request: RunNativeJob): Promise<R>;
  sessionId(): string;
}

export interface RenderRequest {
  source: File | string;
  format: OutputFormat;
  frame: RenderFrameContext;
  signal?: AbortSignal;
  onProgress?: (ratio: number) => void;
  onDiagnostics?: (line: string, detail: Record<string, unknown>) => void;
  clipWindow?: { segments: readonly Segment[] };
  sink: ExportFileSink;
  host?: RenderHost;
}

export type RenderResult = { kind: "disk-encoded" };

// The source as the native side sees it.
export interface RenderProbe {
  displayWidth: number;
  displayHeight: number;
  codedWidth: number;
  codedHeight: number;
  rotation: number;
  sampleAspect: [number, number];
  frameRate: number;
  durationSec: number;
  hasAudio: boolean;
  frameTimes: number[];
}

interface RenderProgress {
  frames?: number;
  outputSec?: number;
  sourceSec?: number;
  ratio?: number;
}

interface RenderJobResult {
  frames: number;
  durationSec: number;
  fileSize: number;
  width: number;
  height: number;
  bitrate: number;
  encodeSec: number;
  fps: number;
}

const defaultHost: RenderHost = {
  invoke: hostInvoke,
  invokeRaw: hostInvokeRaw,
  runNativeJob: hostRunNativeJob,
  sessionId: getFrontendSessionId,
};

const lengthOf = (s: Segment) => Math.max(0, s.endSec - s.startSec);

export function frameContextOf(format: OutputFormat, frame: RenderFrameContext): FrameContext {
  const branding: BrandingState = { settings: frame.settings.branding, logo: frame.logo ?? null };
  return {
    formatId: format.id,
    analysis: frame.analysis ?? null,
    disabledCollageRegions: frame.disabledCollageRegions,
    captions:
      frame.settings.captions.enabled && frame.captionGroups.length
        ? { settings: frame.settings.captions, groups: frame.captionGroups, segments: frame.segments }
        : null,
    branding,
  };
}

export async function renderClip(req: RenderRequest): Promise<RenderResult> {
  const { signal, format, sink } = req;
  const host = req.host ?? defaultHost;
  if (signal?.aborted) throw abortError();
  await loadCaptionFonts();
  if (signal?.aborted) throw abortError();

  const out = cappedOutputSize(outputSizeOf(format), req.frame.settings.formats.resolutionCap);
  const bitrate = renderBitrate(out.width, out.height, req.frame.settings.formats.quality);
  const branding = req.frame.settings.branding;
  const logo = req.frame.logo ?? (branding.kind === "logo" ? await logoCache.load(branding.imagePath) : null);
  const frame = frameContextOf(format, { ...req.frame, logo });
  const windows = req.clipWindow?.segments.filter((s) => lengthOf(s) > 0) ?? null;
  const segments = windows && windows.length ? windows : null;
  const filePath = typeof req.source === "string" ? null : nativePathOf(req.source);

  const started = performance.now();
  // Stops the job when pushing the frame plan fails, and follows the caller's signal.
  const stop = new AbortController();
  const follow = () => stop.abort();
  signal?.addEventListener("abort", follow, { once: true });
  let pushFailure: unknown = null;
  let plan: CuePlan | null = null;
  let painter: OverlayPainter | null = null;
  let pushMs = 0;
  try {
    if (!filePath) throw new Error("This video cannot be rendered: it is not a file on this computer.");
    const probe = await host.invoke<RenderProbe>("probe_trovel_render_source", { filePath, segments });
    if (signal?.aborted) throw abortError();
    painter = new OverlayPainter(out, frame);
    // Without an analysis or an overlay the native side crops the centre itself.
    if (painter.active || frame.analysis)
      plan = new CuePlan({
        frameTimes: probe.frameTimes,
        display: { width: probe.displayWidth, height: probe.displayHeight },
        out,
        frame,
        segments,
        overlay: painter.active ? painter : null,
      });

    const jobId = createNativeJobId("render");
    let wake: () => void = () => {};
    let reportedOutputSec = 0;
    let settled = false;
    let onStarted: () => void = () => {};
    const startedJob = new Promise<void>((resolve) => (onStarted = resolve));
    const nextReport = () => new Promise<void>((resolve) => (wake = resolve));

    const job = host
      .runNativeJob<RenderJobResult>({
        jobId,
        startCommand: "start_trovel_clip_render",
        args: {
          filePath,
          projectId: sink.projectId,
          partialFileName: sink.partialFileName,
          segments,
          width: out.width,
          height: out.height,
          bitrate,
          keyframeIntervalSec: KEYFRAME_INTERVAL_SEC,
          muteAudio: req.frame.settings.audio.mute,
          cues: plan !== null,
        },
        signal: stop.signal,
        onStarted: () => onStarted(),
        onProgress: (raw) => {
          const p = (raw ?? {}) as RenderProgress;
          if (typeof p.outputSec === "number") reportedOutputSec = Math.max(reportedOutputSec, p.outputSec);
          if (typeof p.ratio === "number") req.onProgress?.(Math.min(0.99, Math.max(0, p.ratio)));
          wake();
        },
      })
      .finally(() => {
        settled = true;
        onStarted();
        wake();
      });

    const headers = {
      "x-trovel-session-id": encodeURIComponent(host.sessionId()),
      "x-trovel-job-id": encodeURIComponent(jobId),
    };
    const pushAll = async (cues: CuePlan) => {
      await startedJob;
      let until = CUE_LOOKAHEAD_SEC;
      while (!settled) {
        const t0 = performance.now();
        const batch = cues.batch(until);
        await host.invokeRaw("push_trovel_clip_render_cues", cueBody(batch), headers);
        pushMs += performance.now() - t0;
        if (cues.done) return;
        if (batch.full) continue;
        // At most the lookahead past what the render has reached: the next
        // batch waits for its next report.
        while (!settled && reportedOutputSec + CUE_LOOKAHEAD_SEC <= until) await nextReport();
        until = reportedOutputSec + CUE_LOOKAHEAD_SEC;
      }
    };
    const pushing = plan
      ? pushAll(plan).catch((e: unknown) => {
          if (settled) return;
          pushFailure = e;
          stop.abort();
        })
      : Promise.resolve();

    const result = await job;
    await pushing;
    if (signal?.aborted) throw abortError();
    const detail = {
      frames: result.frames,
      durationSec: result.durationSec,
      encodeSec: result.encodeSec,
      fps: result.fps,
      fileSize: result.fileSize,
      bitrate: result.bitrate,
      width: result.width,
      height: result.height,
      sourceFrames: probe.frameTimes.length,
      display: `${probe.displayWidth}x${probe.displayHeight}`,
      cues: plan?.cues ?? 0,
      overlaysPainted: plan?.painted ?? 0,
      overlaysRepeated: plan?.repeated ?? 0,
      cuePushMs: Math.round(pushMs),
      totalSec: Number(((performance.now() - started) / 1000).toFixed(3)),
    };
    console.info(`[Trovel] render ${format.id}: encoded`, detail);
    req.onDiagnostics?.(`render ${format.id}: encoded`, detail);
    req.onProgress?.(1);
    return { kind: "disk-encoded" };
  } catch (error) {
    await sink.abort().catch(() => {});
    if (signal?.aborted) throw abortError();
    throw pushFailure ?? error;
  } finally {
    signal?.removeEventListener("abort", follow);
    painter?.dispose();
  }
}
