import { expect, test } from "vitest";
import type { RunNativeJob } from "../jobs/nativeJobs";
import { prepareNativeAudio } from "./audio";

// A 16-bit PCM WAV of `samples` at the given rate and channel count.
function wav(samples: number, rate = 16_000, channels = 1): Uint8Array {
  const bytes = new Uint8Array(44 + samples * 2);
  const v = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  v.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * channels * 2, true);
  v.setUint16(32, channels * 2, true);
  v.setUint16(34, 16, true);
  text(36, "data");
  v.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) v.setInt16(44 + 2 * i, i % 2 ? 16384 : -16384, true);
  return bytes;
}

test.each([
  ["isolated vocals give their envelope", true, { audioPath: "/d/transcribe-audio-vocals.wav" }, wav(400), null],
  ["the plain speech WAV gives its envelope", false, { audioPath: "/d/transcribe-audio.wav" }, wav(400), null],
  [
    "a 44.1 kHz WAV is refused",
    true,
    { audioPath: "/d/v.wav" },
    wav(400, 44_100),
    "Transcription audio was not converted to mono 16 kHz PCM.",
  ],
  [
    "an empty WAV is refused",
    false,
    { audioPath: "/d/v.wav" },
    wav(0),
    "Could not decode audio from this clip. The file may be silent or use an unsupported codec.",
  ],
  ["a result without a path is refused", true, {}, wav(400), "Audio preparation returned no audio path."],
] as const)("%s", async (_name, isolate, result, bytes, error) => {
  const jobs: RunNativeJob[] = [];
  const read: string[] = [];
  const progress: unknown[] = [];
  const run = prepareNativeAudio("/d/clip-trimmed.mp4", {
    isolate,
    onProgress: (p) => progress.push(p),
    runNativeJob: async <R>(req: RunNativeJob) => {
      jobs.push(req);
      req.onProgress?.({ phase: "isolating_vocals", ratio: 0.5 });
      return result as R;
    },
    readFile: async (path) => (read.push(path), bytes),
  });
  if (error) await expect(run).rejects.toThrow(error);
  else {
    const { audioPath, audioEnvelope } = await run;
    expect(audioPath).toBe((result as { audioPath?: string }).audioPath);
    // 400 samples are three 160-sample hops, the last one partial, each at half scale.
    expect(Array.from(audioEnvelope.values, (x) => Math.round(x * 100) / 100)).toEqual([0.5, 0.5, 0.5]);
  }
  expect(jobs).toHaveLength(1);
  expect(jobs[0]).toMatchObject({
    startCommand: "start_prepare_transcription_audio",
    args: { request: { audioPath: "/d/clip-trimmed.mp4", isolateVocals: isolate } },
  });
  expect(jobs[0].jobId).toMatch(/^prepare-audio-[0-9a-f-]{36}$/);
  expect(progress).toEqual([{ phase: "isolating_vocals", ratio: 0.5 }]);
  expect(read).toEqual("audioPath" in result ? [result.audioPath] : []);
});

test("an aborted signal starts no job", async () => {
  const controller = new AbortController();
  controller.abort();
  let started = 0;
  const run = prepareNativeAudio("/d/c.mp4", {
    isolate: true,
    signal: controller.signal,
    runNativeJob: async () => (started++, {}) as never,
  });
  await expect(run).rejects.toMatchObject({ name: "AbortError", message: "Conversion aborted" });
  expect(started).toBe(0);
});
