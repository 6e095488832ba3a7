// The clip range cut out as its own file. Files with a native path are cut
// by the native side; files that live only in the page are cut here: first
// by copying packets from the keyframe at or before the start, and when that
// fails by a conversion limited to the range.
import {
  ALL_FORMATS,
  BlobSource,
  BufferTarget,
  Conversion,
  EncodedAudioPacketSource,
  EncodedPacketSink,
  EncodedVideoPacketSource,
  Input,
  Mp4OutputFormat,
  Output,
  StreamTarget,
  WebMOutputFormat,
  type ConversionAudioOptions,
  type ConversionVideoOptions,
  type EncodedPacket,
  type InputTrack,
  type OutputFormat,
  type StreamTargetChunk,
} from "mediabunny";
import { invoke as hostInvoke, invokeRaw as hostInvokeRaw } from "../host/host";
import { abortError } from "../jobs/nativeJobs";
import { openMediaInput } from "../media/mediaInput";
import { nativePathOf, registerPlaybackSource } from "../media/mediaSource";
import { logWarn } from "../media/log";
import { yieldToPage } from "../shared/scheduler";
import { TRIM_METADATA, TRIMMED_CLIP } from "../shared/project-files";
import { trimmedClipFile } from "../store/project-data";
import type { CommandName } from "../host/commands";

export type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;
export type InvokeRaw = <T = unknown>(
  command: CommandName,
  body: Uint8Array | ArrayBuffer,
  headers?: Record<string, string>,
) => Promise<T>;

export interface TrimProgress {
  ratio: number | null;
  stage: string;
}

export interface TrimmedClip {
  file: File;
  videoUrl: string;
}

export interface TrimMetadata {
  clipStart: number;
  clipEnd: number;
  [key: string]: unknown;
}

// An output file the conversion streams into (the file system access
// interface's handle, or anything with the same two calls).
export interface OutputFileHandle {
  createWritable(): Promise<
    WritableStream<BufferSource | Blob | string | { type: "write"; data: BufferSource; position: number }>
  >;
  getFile(): Promise<File>;
}

export type ConversionResult = { kind: "memory"; blob: Blob } | { kind: "file"; size: number };

const checkAbort = (signal?: AbortSignal) => {
  if (signal?.aborted) throw abortError();
};

export const isWebm = (file: File) => /\.webm$/i.test(file.name) || file.type === "video/webm";

function containerFor(file: File, mode: "memory" | "file"): { format: OutputFormat; mimeType: string } {
  if (isWebm(file)) return { format: new WebMOutputFormat(), mimeType: "video/webm" };
  return { format: new Mp4OutputFormat({ fastStart: mode === "memory" ? "in-memory" : false }), mimeType: "video/mp4" };
}

// Chunks of the muxer written at their positions into an output file.
function fileTarget(writable: WritableStream<never>): WritableStream<StreamTargetChunk> {
  const writer = (writable as WritableStream<{ type: "write"; data: BufferSource; position: number }>).getWriter();
  return new WritableStream<StreamTargetChunk>({
    write: (chunk) => writer.write({ type: "write", data: chunk.data, position: chunk.position }),
    close: () => writer.close(),
    abort: (reason) => writer.abort(reason),
  });
}

// ---- Progress throttle ----

export function throttleProgress(callback: ((p: TrimProgress) => void) | undefined, intervalMs = 200) {
  let lastAt = Number.NEGATIVE_INFINITY;
  let lastStage: string | null = null;
  let held: TrimProgress | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const pass = (p: TrimProgress) => {
    lastAt = Date.now();
    lastStage = p.stage;
    callback?.(p);
  };
  return {
    report(p: TrimProgress) {
      if (!callback) return;
      if (p.ratio === 1 || p.stage !== lastStage || Date.now() - lastAt >= intervalMs) {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        held = null;
        pass(p);
        return;
      }
      held = p;
      if (timer === null) {
        timer = setTimeout(
          () => {
            timer = null;
            const h = held;
            held = null;
            if (h) pass(h);
          },
          Math.max(0, intervalMs - (Date.now() - lastAt)),
        );
      }
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      held = null;
    },
  };
}

// ---- Keyframes ----

async function keyPacketAtOrBefore(track: InputTrack, time: number): Promise<EncodedPacket | null> {
  return new EncodedPacketSink(track).getKeyPacket(time, { verifyKeyPackets: true });
}

export async function snapToKeyframe(file: File, time: number, invoke: Invoke = hostInvoke): Promise<number> {
  if (!(time > 0)) return 0;
  const path = nativePathOf(file);
  if (path) return Number(await invoke<number>("snap_trovel_to_keyframe", { filePath: path, startTime: time }));
  const input = new Input({ source: new BlobSource(file), formats: ALL_FORMATS });
  try {
    const video = await input.getPrimaryVideoTrack();
    if (!video) return 0;
    return (await keyPacketAtOrBefore(video, time))?.timestamp ?? 0;
  } finally {
    input.dispose();
  }
}

// ---- Lossless trim ----

interface TrimOptions {
  signal?: AbortSignal;
  onProgress?: (p: TrimProgress) => void;
  outputFileHandle?: OutputFileHandle;
}

async function copyPackets(
  track: InputTrack,
  target: EncodedVideoPacketSource | EncodedAudioPacketSource,
  from: EncodedPacket | null,
  base: number,
  end: number,
  signal?: AbortSignal,
): Promise<void> {
  const sink = new EncodedPacketSink(track);
  const first = from ?? (await sink.getFirstPacket());
  if (!first) {
    target.close();
    return;
  }
  let config: VideoDecoderConfig | AudioDecoderConfig | undefined = ((await (
    track as InputTrack & { getDecoderConfig(): Promise<unknown> }
  ).getDecoderConfig()) ?? undefined) as never;
  for await (const packet of sink.packets(first)) {
    checkAbort(signal);
    if (packet.timestamp > end) break;
    if (packet.timestamp < base) continue;
    const moved = base ? packet.clone({ timestamp: packet.timestamp - base }) : packet;
    if (target instanceof EncodedVideoPacketSource)
      await target.add(moved, config ? { decoderConfig: config as VideoDecoderConfig } : undefined);
    else await target.add(moved, config ? { decoderConfig: config as AudioDecoderConfig } : undefined);
    config = undefined;
  }
  target.close();
}

export async function losslessTrim(
  file: File,
  start: number,
  end: number | undefined,
  options: TrimOptions = {},
): Promise<ConversionResult> {
  const { signal, outputFileHandle } = options;
  checkAbort(signal);
  options.onProgress?.({ ratio: 0.1, stage: "analyzing keyframes" });
  const input = new Input({ source: new BlobSource(file), formats: ALL_FORMATS });
  let output: Output | null = null;
  let writable: WritableStream<never> | null = null;
  try {
    const { format, mimeType } = containerFor(file, outputFileHandle ? "file" : "memory");
    if (outputFileHandle) writable = (await outputFileHandle.createWritable()) as WritableStream<never>;
    const target = writable ? new StreamTarget(fileTarget(writable)) : new BufferTarget();
    const video = await input.getPrimaryVideoTrack();
    const audio = await input.getPrimaryAudioTrack();
    const duration = await input.computeDuration();
    const endTime = typeof end === "number" && Number.isFinite(end) ? end : duration;
    output = new Output({ format, target });

    if (!video) {
      const source = new EncodedAudioPacketSource(audio?.codec ?? "aac");
      output.addAudioTrack(source);
      await output.start();
      if (audio) {
        const at = await new EncodedPacketSink(audio).getPacket(start);
        await copyPackets(audio, source, at, start, endTime, signal);
      } else source.close();
    } else {
      const key = start > 0 ? await keyPacketAtOrBefore(video, start) : null;
      const base = start > 0 && key ? key.timestamp : 0;
      if (!video.codec) throw new Error("The video codec cannot be copied.");
      const videoSource = new EncodedVideoPacketSource(video.codec);
      output.addVideoTrack(videoSource);
      const audioSource = audio?.codec ? new EncodedAudioPacketSource(audio.codec) : null;
      if (audioSource) output.addAudioTrack(audioSource);
      await output.start();
      options.onProgress?.({ ratio: 0.4, stage: "copying video packets" });
      await copyPackets(video, videoSource, base > 0 ? key : null, base, endTime, signal);
      if (audio && audioSource) {
        options.onProgress?.({ ratio: 0.8, stage: "copying audio packets" });
        const at = base > 0 ? await new EncodedPacketSink(audio).getPacket(base) : null;
        await copyPackets(audio, audioSource, at, base, endTime, signal);
      }
    }
    options.onProgress?.({ ratio: 0.95, stage: "finalizing" });
    await output.finalize();
    if (outputFileHandle) return { kind: "file", size: (await outputFileHandle.getFile()).size };
    return { kind: "memory", blob: new Blob([(target as BufferTarget).buffer!], { type: mimeType }) };
  } catch (error) {
    if (output && output.state !== "finalized" && output.state !== "canceled") await output.cancel().catch(() => {});
    else if (writable) await writable.abort().catch(() => {});
    throw error;
  } finally {
    input.dispose();
  }
}

// ---- Generic conversion ----

export interface ConversionRecipe {
  createFormat(mode: "memory" | "file"): OutputFormat;
  mimeType: string;
  prepare?(
    input: Input,
    file: File,
  ): Promise<{ video?: ConversionVideoOptions; audio?: ConversionAudioOptions } | undefined>;
  video?: ConversionVideoOptions;
  audio?: ConversionAudioOptions;
  trim?: { start: number; end?: number };
  stage?: string;
}

function invalidConversionMessage(conversion: Conversion): string {
  const d = conversion.discardedTracks;
  const reasons = d.map((t) => t.reason);
  if (d.length && reasons.every((r) => r === "discarded_by_user") && !d.some((t) => t.track.type === "audio"))
    return "This file has no audio track, it looks like a video-only file. Choose a video that includes sound to extract MP3 or WAV.";
  if (reasons.includes("undecodable_source_codec"))
    return "This file uses a codec your browser cannot decode in-browser.";
  if (reasons.includes("no_encodable_target_codec"))
    return "Your browser cannot encode this file to the target format. Try the latest Chrome, Edge, or Opera.";
  if (reasons.includes("unknown_source_codec")) return "The codec of this file could not be recognized.";
  if (reasons.includes("max_track_count_reached") || reasons.includes("max_track_count_of_type_reached"))
    return "This file has more audio tracks than the output format supports.";
  return "This file cannot be converted to the requested format.";
}

export async function runConversion(
  file: File,
  recipe: ConversionRecipe,
  options: TrimOptions = {},
): Promise<ConversionResult> {
  const { signal, outputFileHandle } = options;
  checkAbort(signal);
  const throttle = throttleProgress(options.onProgress);
  const input = await openMediaInput(file);
  let writable: WritableStream<never> | null = null;
  let conversion: Conversion | null = null;
  const onAbort = () => void conversion?.cancel().catch(() => {});
  try {
    throttle.report({ ratio: null, stage: "reading" });
    let prepared: { video?: ConversionVideoOptions; audio?: ConversionAudioOptions } | undefined;
    if (recipe.prepare) {
      throttle.report({ ratio: null, stage: "analyzing" });
      prepared = await recipe.prepare(input, file);
      checkAbort(signal);
    }
    const mode = outputFileHandle ? "file" : "memory";
    if (mode === "file") writable = (await outputFileHandle!.createWritable()) as WritableStream<never>;
    const target = writable ? new StreamTarget(fileTarget(writable)) : new BufferTarget();
    const output = new Output({ format: recipe.createFormat(mode), target });
    conversion = await Conversion.init({
      input,
      output,
      video: prepared?.video ?? recipe.video,
      audio: prepared?.audio ?? recipe.audio,
      ...(recipe.trim ? { trim: recipe.trim } : {}),
    });
    if (!conversion.isValid) throw new Error(invalidConversionMessage(conversion));
    const stage = recipe.stage ?? "converting";
    conversion.onProgress = (ratio) => throttle.report({ ratio, stage });
    signal?.addEventListener("abort", onAbort, { once: true });
    await conversion.execute();
    checkAbort(signal);
    throttle.report({ ratio: 1, stage: "finalizing" });
    if (mode === "file") return { kind: "file", size: (await outputFileHandle!.getFile()).size };
    const buffer = (target as BufferTarget).buffer;
    if (!buffer || buffer.byteLength === 0) throw new Error("Conversion produced no output.");
    return { kind: "memory", blob: new Blob([buffer], { type: recipe.mimeType }) };
  } catch (error) {
    if (writable) await writable.abort().catch(() => {});
    throw signal?.aborted ? abortError() : error;
  } finally {
    signal?.removeEventListener("abort", onAbort);
    throttle.dispose();
    input.dispose();
  }
}

export async function transcodeTrim(
  file: File,
  start: number,
  end: number | undefined,
  options: TrimOptions = {},
): Promise<ConversionResult> {
  const webm = isWebm(file);
  return runConversion(
    file,
    {
      createFormat: (mode) =>
        webm ? new WebMOutputFormat() : new Mp4OutputFormat({ fastStart: mode === "memory" ? "in-memory" : false }),
      mimeType: webm ? "video/webm" : "video/mp4",
      trim: {
        start: Number.isFinite(start) ? Math.max(0, start) : 0,
        ...(typeof end === "number" && Number.isFinite(end) ? { end } : {}),
      },
      stage: "trimming (fallback)",
    },
    options,
  );
}

export async function trimInPage(
  file: File,
  start: number,
  end: number | undefined,
  options: TrimOptions = {},
): Promise<Blob | File> {
  let result: ConversionResult;
  try {
    result = await losslessTrim(file, start, end, options);
  } catch (error) {
    if (options.signal?.aborted) throw abortError();
    logWarn("[LosslessTrim] Failed, falling back to transcode trim:", error);
    result = await transcodeTrim(file, start, end, options);
  }
  return result.kind === "memory" ? result.blob : options.outputFileHandle!.getFile();
}

// ---- Segments and the trimmed clip of a project ----

export function createTrimming(
  invoke: Invoke = hostInvoke,
  invokeRaw: InvokeRaw = hostInvokeRaw,
  playbackUrl: (path: string) => Promise<string> = registerPlaybackSource,
) {
  const handle = async (path: string): Promise<TrimmedClip> => ({
    file: trimmedClipFile(path),
    videoUrl: await playbackUrl(path),
  });
  return {
    async extractSegment(
      file: File,
      start: number,
      end: number,
      options: { signal?: AbortSignal; onProgress?: (ratio: number) => void } = {},
    ): Promise<Uint8Array> {
      const path = nativePathOf(file);
      if (path) {
        checkAbort(options.signal);
        options.onProgress?.(0.1);
        const bytes = await invoke<ArrayBuffer | Uint8Array | number[]>("extract_trovel_segment", {
          filePath: path,
          startTime: start,
          endTime: end,
        });
        checkAbort(options.signal);
        options.onProgress?.(1);
        return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes as ArrayBuffer);
      }
      const blob = await trimInPage(file, start, end, {
        signal: options.signal,
        onProgress: (p) => options.onProgress?.(p.ratio ?? 0),
      });
      return new Uint8Array(await blob.arrayBuffer());
    },
    async extractSegmentToProjectData(
      projectId: string,
      filePath: string,
      start: number,
      end: number,
    ): Promise<TrimmedClip> {
      const path = await invoke<string>("extract_trovel_segment_to_project_data", {
        projectId,
        filePath,
        startTime: start,
        endTime: end,
      });
      return handle(path);
    },
    async saveTrimmedClip(projectId: string, bytes: Uint8Array, metadata: TrimMetadata): Promise<TrimmedClip> {
      await invoke("ensure_trovel_project_data_dir", { projectId });
      await invokeRaw("write_trovel_project_data_raw", bytes, {
        "x-trovel-project-id": projectId,
        "x-trovel-file-name": TRIMMED_CLIP,
      });
      await invoke("write_trovel_project_data_file", {
        projectId,
        fileName: TRIM_METADATA,
        contents: JSON.stringify(metadata),
      });
      return handle(await invoke<string>("get_trovel_project_data_file_path", { projectId, fileName: TRIMMED_CLIP }));
    },
    async loadTrimmedClip(projectId: string, start: number, end: number): Promise<TrimmedClip | null> {
      try {
        const text = await invoke<string>("read_trovel_project_data_file", {
          projectId,
          fileName: TRIM_METADATA,
        });
        await yieldToPage();
        if (!trimRecordMatches(JSON.parse(text), start, end)) return null;
        return await handle(
          await invoke<string>("get_trovel_project_data_file_path", { projectId, fileName: TRIMMED_CLIP }),
        );
      } catch {
        return null;
      }
    },
  };
}

export function trimRecordMatches(record: unknown, start: number, end: number): boolean {
  const r = record as Partial<TrimMetadata> | null;
  if (!r || typeof r.clipStart !== "number" || typeof r.clipEnd !== "number") return false;
  return Math.abs(r.clipStart - start) < 0.05 - 1e-9 && Math.abs(r.clipEnd - end) < 0.05 - 1e-9;
}

export const trimming = createTrimming();
