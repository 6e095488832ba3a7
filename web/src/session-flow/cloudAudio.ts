// Compression of one chunk of the clip audio into a small mono MP3 for the
// cloud providers, with the media library in the page.
import { BufferTarget, Conversion, Input, ALL_FORMATS, Mp3OutputFormat, Output, canEncodeAudio } from "mediabunny";
import { abortError } from "../jobs/nativeJobs";
import { createRangeSource } from "../media/mediaInput";
import { registerMediaSource } from "../media/mediaSource";
import type { AudioChunk } from "./transcription";

let encoderReady: Promise<void> | null = null;

function ensureMp3Encoder(): Promise<void> {
  encoderReady ??= (async () => {
    if (await canEncodeAudio("mp3")) return;
    const { registerMp3Encoder } = await import("@mediabunny/mp3-encoder");
    registerMp3Encoder();
  })();
  return encoderReady;
}

export async function compressChunk(audioPath: string, chunk: AudioChunk, signal?: AbortSignal): Promise<Uint8Array> {
  if (signal?.aborted) throw abortError();
  await ensureMp3Encoder();
  const url = await registerMediaSource(audioPath, `asset://localhost/${encodeURIComponent(audioPath)}`);
  const range = createRangeSource(url);
  const input = new Input({ source: range.source, formats: ALL_FORMATS });
  try {
    const target = new BufferTarget();
    const output = new Output({ format: new Mp3OutputFormat(), target });
    const conversion = await Conversion.init({
      input,
      output,
      video: { discard: true },
      audio: { codec: "mp3", bitrate: 64_000, numberOfChannels: 1, sampleRate: 16_000, forceTranscode: true },
      trim: chunk.endSec > chunk.startSec ? { start: chunk.startSec, end: chunk.endSec } : undefined,
    });
    if (!conversion.isValid) throw new Error("Cloud audio compression failed to initialize.");
    const cancel = () => void conversion.cancel();
    signal?.addEventListener("abort", cancel, { once: true });
    try {
      await conversion.execute();
    } finally {
      signal?.removeEventListener("abort", cancel);
    }
    if (signal?.aborted) throw abortError();
    if (!target.buffer || target.buffer.byteLength === 0)
      throw new Error("Cloud audio compression produced no output.");
    return new Uint8Array(target.buffer);
  } finally {
    input.dispose();
    range.dispose();
  }
}
