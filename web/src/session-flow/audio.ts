// The clip audio for transcription, a 16-bit mono 16 kHz WAV, and its
// loudness envelope: for a video with a native path made by the native
// preparation job, whose WAV the page only reads as PCM; otherwise made in
// the page with the media library.
import { BufferTarget, Conversion, Input, Output, WavOutputFormat } from "mediabunny";
import {
  abortError,
  createNativeJobId,
  runNativeJob as defaultRunNativeJob,
  type RunNativeJob,
} from "../jobs/nativeJobs";
import { openMediaInput } from "../media/mediaInput";
import { registerMediaSource } from "../media/mediaSource";
import { type LoudnessEnvelope, addSamples, finishEnvelope, startEnvelope } from "../session/clips";

export const SAMPLE_RATE = 16_000;

export class NoTranscribableAudioError extends Error {
  constructor() {
    super("No audio track in this file.");
    this.name = "NoTranscribableAudioError";
  }
}

export async function hasAudioTrack(file: File): Promise<boolean> {
  const input = await openMediaInput(file);
  try {
    return (await input.getPrimaryAudioTrack()) !== null;
  } finally {
    input.dispose();
  }
}

// The PCM samples of a 16-bit mono WAV file as floats.
export function wavSamples(bytes: Uint8Array): { samples: Float32Array; sampleRate: number; channels: number } {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let offset = 12;
  let sampleRate = 0;
  let channels = 0;
  let bits = 0;
  while (offset + 8 <= bytes.byteLength) {
    const id = String.fromCharCode(...bytes.subarray(offset, offset + 4));
    const size = view.getUint32(offset + 4, true);
    if (id === "fmt ") {
      channels = view.getUint16(offset + 10, true);
      sampleRate = view.getUint32(offset + 12, true);
      bits = view.getUint16(offset + 22, true);
    } else if (id === "data") {
      if (bits !== 16) break;
      const end = Math.min(bytes.byteLength, offset + 8 + size);
      const n = Math.floor((end - offset - 8) / 2);
      const samples = new Float32Array(n);
      for (let i = 0; i < n; i++) samples[i] = view.getInt16(offset + 8 + 2 * i, true) / 32768;
      return { samples, sampleRate, channels };
    }
    offset += 8 + size + (size % 2);
  }
  return { samples: new Float32Array(0), sampleRate, channels };
}

export async function extractTranscriptionAudio(
  file: File,
  start: number,
  end: number,
  write: (bytes: Uint8Array) => Promise<string>,
  options: { signal?: AbortSignal; onProgress?: (ratio: number | null, stage: string) => void } = {},
): Promise<{ audioPath: string; audioEnvelope: LoudnessEnvelope }> {
  const input: Input = await openMediaInput(file);
  try {
    if (!(await input.getPrimaryAudioTrack())) throw new NoTranscribableAudioError();
    options.onProgress?.(null, "reading");
    const target = new BufferTarget();
    const output = new Output({ format: new WavOutputFormat(), target });
    const conversion = await Conversion.init({
      input,
      output,
      video: { discard: true },
      audio: { codec: "pcm-s16", numberOfChannels: 1, sampleRate: SAMPLE_RATE, forceTranscode: true },
      trim: { start: Math.max(0, start), end },
    });
    if (!conversion.isValid) {
      const requestedOnly = conversion.discardedTracks.every(
        (t) => t.reason === "discarded_by_user" && t.track.type !== "audio",
      );
      throw requestedOnly ? new NoTranscribableAudioError() : new Error("Could not convert audio for transcription.");
    }
    conversion.onProgress = (p) => options.onProgress?.(p, "extracting");
    const cancel = () => void conversion.cancel();
    options.signal?.addEventListener("abort", cancel, { once: true });
    try {
      await conversion.execute();
    } catch (error) {
      if (options.signal?.aborted) throw abortError();
      throw error;
    } finally {
      options.signal?.removeEventListener("abort", cancel);
    }
    if (options.signal?.aborted) throw abortError();
    const bytes = new Uint8Array(target.buffer ?? new ArrayBuffer(0));
    const audioEnvelope = wavEnvelope(bytes);
    options.onProgress?.(1, "finalizing");
    return { audioPath: await write(bytes), audioEnvelope };
  } finally {
    input.dispose();
  }
}

// The loudness envelope of a mono 16 kHz 16-bit WAV file.
export function wavEnvelope(bytes: Uint8Array): LoudnessEnvelope {
  const pcm = wavSamples(bytes);
  if (pcm.samples.length && (pcm.channels !== 1 || pcm.sampleRate !== SAMPLE_RATE)) {
    throw new Error("Transcription audio was not converted to mono 16 kHz PCM.");
  }
  const env = startEnvelope(SAMPLE_RATE);
  addSamples(env, pcm.samples);
  const audioEnvelope = finishEnvelope(env, SAMPLE_RATE);
  if (!audioEnvelope.values.length) {
    throw new Error("Could not decode audio from this clip. The file may be silent or use an unsupported codec.");
  }
  return audioEnvelope;
}

export interface NativeAudioDeps {
  runNativeJob?: <R>(request: RunNativeJob) => Promise<R>;
  // The bytes of a native file, read through the media scheme.
  readFile?: (path: string, signal?: AbortSignal) => Promise<Uint8Array>;
}

async function readThroughMediaScheme(path: string, signal?: AbortSignal): Promise<Uint8Array> {
  const url = await registerMediaSource(path, `asset://localhost/${encodeURIComponent(path)}`);
  const response = await fetch(url, { signal });
  if (!response.ok) throw new Error(`Could not read the prepared audio (${response.status}).`);
  return new Uint8Array(await response.arrayBuffer());
}

// The transcription audio of a native media file, made by the native
// preparation job: the file's audio decoded, mixed to mono and resampled to
// 16 kHz, with the voice separated when `isolate` is set, into a WAV beside
// the file, whose PCM gives the envelope. Nothing compressed is decoded in
// the page (the desktop web view crashes reading decoded AAC back).
export async function prepareNativeAudio(
  mediaPath: string,
  options: { isolate: boolean; signal?: AbortSignal; onProgress?: (payload: unknown) => void } & NativeAudioDeps,
): Promise<{ audioPath: string; audioEnvelope: LoudnessEnvelope }> {
  if (options.signal?.aborted) throw abortError();
  const prepared = await (options.runNativeJob ?? defaultRunNativeJob)<{ audioPath?: unknown }>({
    jobId: createNativeJobId("prepare-audio"),
    startCommand: "start_prepare_transcription_audio",
    args: { request: { audioPath: mediaPath, isolateVocals: options.isolate } },
    signal: options.signal,
    onProgress: options.onProgress,
  });
  if (typeof prepared?.audioPath !== "string" || !prepared.audioPath)
    throw new Error("Audio preparation returned no audio path.");
  let bytes: Uint8Array;
  try {
    bytes = await (options.readFile ?? readThroughMediaScheme)(prepared.audioPath, options.signal);
  } catch (error) {
    if (options.signal?.aborted) throw abortError();
    throw error;
  }
  if (options.signal?.aborted) throw abortError();
  return { audioPath: prepared.audioPath, audioEnvelope: wavEnvelope(bytes) };
}
