// One render of one clip in one output format: decode, compose each frame,
// encode H.264 (and AAC audio), mux MP4 into an export sink or memory.
import {
  AudioSample,
  AudioSampleSink,
  AudioSampleSource,
  BufferTarget,
  EncodedAudioPacketSource,
  EncodedPacketSink,
  type Input,
  Mp4OutputFormat,
  Output,
  StreamTarget,
  VideoSampleSink,
  type EncodedPacket,
  type InputAudioTrack,
} from "mediabunny";
import { loadCaptionFonts } from "../captions/fonts";
import type { CaptionGroup } from "../captions/words";
import { abortError } from "../jobs/nativeJobs";
import { openMediaInput, openUrlInput } from "../media/mediaSource";
import type { RenderSchema } from "../reframe/framing";
import type { Segment } from "../timeline/clipTime";
import { outputSizeOf, type OutputFormat } from "../session/formats";
import type { Settings } from "../session/settings";
import { applySegmentFades, framesInside, SEGMENT_FADE_SEC } from "./audio";
import {
  FRAMES_IN_FLIGHT,
  FrameComposer,
  type BrandingState,
  type ComposerOptions,
  type FrameContext,
} from "./compose";
import { cappedOutputSize, chooseEncoder, renderBitrate, type SupportCheck } from "./encoder";
import type { ExportFileSink } from "./exportSink";
import { logoCache } from "./logo";
import { ClipVideoEncoder } from "./videoEncoder";

export const AUDIO_BITRATE = 192_000;

export interface RenderFrameContext {
  settings: Settings;
  captionGroups: readonly CaptionGroup[];
  // The clip's segments in source time, for caption timing.
  segments?: readonly Segment[];
  analysis?: RenderSchema | null;
  disabledCollageRegions?: ReadonlySet<string>;
  logo?: ImageBitmap | null;
}

export interface RenderRequest {
  source: File | string;
  format: OutputFormat;
  frame: RenderFrameContext;
  signal?: AbortSignal;
  onProgress?: (ratio: number) => void;
  onDiagnostics?: (line: string, detail: Record<string, unknown>) => void;
  clipWindow?: { segments: readonly Segment[] };
  sink?: ExportFileSink;
  // For tests of the encoder choice.
  isConfigSupported?: SupportCheck;
  // Bytes per positioned write to the sink (4 MiB by default).
  chunkSize?: number;
  // How frames are built (for tests of the canvas path).
  composer?: ComposerOptions;
}

export type RenderResult = { kind: "disk-encoded" } | { kind: "memory"; blob: Blob };

async function openSource(source: File | string): Promise<Input> {
  return typeof source === "string" ? openUrlInput(source) : openMediaInput(source);
}

const lengthOf = (s: Segment) => Math.max(0, s.endSec - s.startSec);
const perFrame = (ms: number, frames: number) => Number((ms / Math.max(1, frames)).toFixed(2));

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
  if (signal?.aborted) throw abortError();
  await loadCaptionFonts();
  if (signal?.aborted) throw abortError();

  const out = cappedOutputSize(outputSizeOf(format), req.frame.settings.formats.resolutionCap);
  const bitrate = renderBitrate(out.width, out.height, req.frame.settings.formats.quality);
  const branding = req.frame.settings.branding;
  const logo = req.frame.logo ?? (branding.kind === "logo" ? await logoCache.load(branding.imagePath) : null);
  const frame = frameContextOf(format, { ...req.frame, logo });
  const segments = req.clipWindow?.segments.filter((s) => lengthOf(s) > 0) ?? null;

  const input = await openSource(req.source);
  let output: Output | null = null;
  let encoder: ClipVideoEncoder | null = null;
  const onAbort = () => {
    if (output && output.state !== "finalized" && output.state !== "canceled") output.cancel().catch(() => {});
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  try {
    const videoTrack = await input.getPrimaryVideoTrack();
    if (!videoTrack) throw new Error("No video track found.");
    const audioTrack = (await input.getAudioTracks())[0] ?? null;
    const denominator = segments
      ? Math.max(
          0.001,
          segments.reduce((a, s) => a + lengthOf(s), 0),
        )
      : Math.max(0.001, await input.computeDuration());

    const choice = await chooseEncoder(out.width, out.height, bitrate, signal, req.isConfigSupported);
    // Chunks of 4 MiB: one positioned write per chunk instead of one per
    // packet.
    const target = sink
      ? new StreamTarget(sink.writable, { chunked: true, chunkSize: req.chunkSize ?? 4 * 1024 * 1024 })
      : new BufferTarget();
    output = new Output({ format: new Mp4OutputFormat({ fastStart: sink ? false : "in-memory" }), target });
    // Frames keep the source's rate; the encoder may need it for its bitrate.
    const frameRate = (await videoTrack.computePacketStats(120).catch(() => null))?.averagePacketRate;
    encoder = new ClipVideoEncoder(choice, out, { frameRate });
    const videoEncoder = encoder;
    output.addVideoTrack(videoEncoder.source);

    let audioCopy: EncodedAudioPacketSource | null = null;
    let audioEncode: AudioSampleSource | null = null;
    if (audioTrack && !req.frame.settings.audio.mute) {
      // AAC is copied packet by packet, for a clip window too: reading decoded
      // audio data back (AudioData.copyTo) ends the web process of the
      // WebKitGTK we ship with, so decoded audio is touched only for other
      // codecs. AAC frames are 1024 samples, so a segment's audio starts and
      // ends within about 21 ms of its video.
      if (audioTrack.codec === "aac") audioCopy = new EncodedAudioPacketSource("aac");
      else audioEncode = new AudioSampleSource({ codec: "aac", bitrate: AUDIO_BITRATE });
      output.addAudioTrack((audioCopy ?? audioEncode)!);
    }
    await output.start();
    if (signal?.aborted) throw abortError();

    const composer = new FrameComposer(req.composer);
    // Main-thread time per stage of the video loop, for the diagnostics line.
    const stages = { decodeWaitMs: 0, encodeWaitMs: 0 };
    let frames = 0;
    const loopStart = performance.now();

    const video = async () => {
      const decoded = new VideoSampleSink(videoTrack);
      const windows = segments ?? [{ startSec: 0, endSec: Infinity }];
      // Frames being built, in output order: decoding the next samples
      // goes on while workers build these.
      const building: Promise<VideoFrame>[] = [];
      const encodeNext = async () => {
        const next = await building.shift()!;
        const encodeFrom = performance.now();
        try {
          await videoEncoder.encode(next);
          frames++;
        } finally {
          next.close();
        }
        stages.encodeWaitMs += performance.now() - encodeFrom;
      };
      try {
        let offset = 0;
        for (const seg of windows) {
          let waitFrom = performance.now();
          for await (const sample of decoded.samples(seg.startSec, segments ? seg.endSec : undefined)) {
            stages.decodeWaitMs += performance.now() - waitFrom;
            try {
              if (signal?.aborted) throw abortError();
              const start = segments ? Math.max(sample.timestamp, seg.startSec) : sample.timestamp;
              const end = segments
                ? Math.min(sample.timestamp + sample.duration, seg.endSec)
                : sample.timestamp + sample.duration;
              if (segments && end <= start + 1e-9) continue;
              const timestamp = segments ? offset + (start - seg.startSec) : sample.timestamp;
              const { ready } = await composer.startFrame(sample, out, start, frame, {
                timestamp,
                duration: end - start,
              });
              // Failures surface when the frame's turn to be encoded comes.
              ready.catch(() => {});
              building.push(ready);
              req.onProgress?.(Math.min(0.99, timestamp / denominator));
            } finally {
              sample.close();
            }
            while (building.length >= FRAMES_IN_FLIGHT) await encodeNext();
            waitFrom = performance.now();
          }
          offset += lengthOf(seg);
        }
        while (building.length) await encodeNext();
      } finally {
        // Frames still being built when the render stops are closed once built.
        for (const rest of building.splice(0))
          rest.then(
            (f) => f.close(),
            () => {},
          );
        composer.close();
      }
      await videoEncoder.finish();
    };

    const audio = async () => {
      if (audioCopy) await copyAudio(audioTrack!, audioCopy, segments, signal);
      else if (audioEncode) await encodeAudio(audioTrack!, audioEncode, segments, signal);
    };

    const [v, a] = await Promise.allSettled([video(), audio()]);
    if (v.status === "rejected") throw v.reason;
    if (a.status === "rejected") throw a.reason;
    if (signal?.aborted) throw abortError();

    const loopSec = (performance.now() - loopStart) / 1000;
    const finalizeStart = performance.now();
    await output.finalize();
    const detail = {
      frames,
      loopSec: Number(loopSec.toFixed(3)),
      fps: Number((frames / Math.max(loopSec, 1e-6)).toFixed(2)),
      finalizeMs: Math.round(performance.now() - finalizeStart),
      canvasSkipped: composer.canvasSkipped,
      planarFrames: composer.planarFrames,
      pixelFrames: composer.pixelFrames,
      workers: composer.workerThreads,
      // Milliseconds per frame: waiting for decoded frames, building frames
      // (in planes or on the canvas), making the encoder's frame from the
      // canvas, waiting for room in the encoder's queue, and (in total)
      // writing to the sink.
      perFrameMs: {
        decodeWait: perFrame(stages.decodeWaitMs, frames),
        build: perFrame(composer.drawMs, frames),
        frameFromCanvas: perFrame(composer.frameMs, frames),
        encodeWait: perFrame(stages.encodeWaitMs, frames),
      },
      writeMs: sink?.writeMs === undefined ? undefined : Math.round(sink.writeMs),
    };
    console.info(`[Trovel] render ${format.id}: encoded`, detail);
    req.onDiagnostics?.(`render ${format.id}: encoded`, detail);
    req.onProgress?.(1);
    if (sink) return { kind: "disk-encoded" };
    const buffer = (target as BufferTarget).buffer;
    if (!buffer) throw new Error("Render produced no output.");
    return { kind: "memory", blob: new Blob([buffer], { type: "video/mp4" }) };
  } catch (error) {
    const o = output as Output | null;
    if (o && o.state !== "finalized" && o.state !== "canceled") await o.cancel().catch(() => {});
    if (sink) await sink.abort().catch(() => {});
    throw signal?.aborted ? abortError() : error;
  } finally {
    (encoder as ClipVideoEncoder | null)?.close();
    signal?.removeEventListener("abort", onAbort);
    input.dispose();
  }
}

// Packets of each window in order, restamped to follow the previous
// windows; without windows, all packets with a leading negative time moved
// to 0. The decoder configuration travels with the first packet only.
export async function copyAudio(
  track: InputAudioTrack,
  target: EncodedAudioPacketSource,
  segments: readonly Segment[] | null,
  signal?: AbortSignal,
): Promise<void> {
  const packets = new EncodedPacketSink(track);
  let decoderConfig = (await track.getDecoderConfig()) ?? undefined;
  let last = -Infinity;
  const add = async (packet: EncodedPacket, timestamp: number) => {
    if (timestamp <= last) return;
    last = timestamp;
    await target.add(packet.clone({ timestamp }), decoderConfig ? { decoderConfig } : undefined);
    decoderConfig = undefined;
  };
  if (!segments) {
    let shift: number | null = null;
    for await (const packet of packets.packets()) {
      if (signal?.aborted) throw abortError();
      if (shift === null) shift = packet.timestamp < 0 ? -packet.timestamp : 0;
      await add(packet, packet.timestamp + shift);
    }
  } else {
    let offset = 0;
    for (const seg of segments) {
      const first = (await packets.getPacket(seg.startSec)) ?? (await packets.getFirstPacket());
      if (first) {
        for await (const packet of packets.packets(first)) {
          if (signal?.aborted) throw abortError();
          if (packet.timestamp >= seg.endSec - 1e-9) break;
          if (packet.timestamp < seg.startSec - 1e-9) continue;
          await add(packet, offset + (packet.timestamp - seg.startSec));
        }
      }
      offset += lengthOf(seg);
    }
  }
  target.close();
}

async function encodeAudio(
  track: InputAudioTrack,
  target: AudioSampleSource,
  segments: readonly Segment[] | null,
  signal?: AbortSignal,
): Promise<void> {
  const decoded = new AudioSampleSink(track);
  if (!segments) {
    for await (const sample of decoded.samples()) {
      try {
        if (signal?.aborted) throw abortError();
        await target.add(sample);
      } finally {
        sample.close();
      }
    }
    target.close();
    return;
  }
  let offset = 0;
  for (const seg of segments) {
    for await (const sample of decoded.samples(seg.startSec, seg.endSec)) {
      try {
        if (signal?.aborted) throw abortError();
        const rate = sample.sampleRate;
        const channels = sample.numberOfChannels;
        const { first, last } = framesInside(sample.timestamp, sample.numberOfFrames, rate, seg.startSec, seg.endSec);
        if (last <= first) continue;
        const data = new Float32Array((last - first) * channels);
        sample.copyTo(data, { planeIndex: 0, format: "f32", frameOffset: first, frameCount: last - first });
        const startInSegment = sample.timestamp + first / rate - seg.startSec;
        applySegmentFades(
          data,
          channels,
          Math.round(startInSegment * rate),
          Math.floor(lengthOf(seg) * rate),
          Math.round(SEGMENT_FADE_SEC * rate),
        );
        const piece = new AudioSample({
          data,
          format: "f32",
          numberOfChannels: channels,
          sampleRate: rate,
          timestamp: offset + startInSegment,
        });
        try {
          await target.add(piece);
        } finally {
          piece.close();
        }
      } finally {
        sample.close();
      }
    }
    offset += lengthOf(seg);
  }
  target.close();
}
