import { expect, test } from "vitest";
import { engineLabel, transcriptionView } from "./pipeline";

test.each([
  [{ phase: "isolating_vocals", ratio: 0.5 }, 0.3375, "Isolating vocals", "Isolating vocals…"],
  [{ phase: "isolating_vocals", ratio: 0.996 }, 0.3 + 0.996 * 0.075, "Writing vocals", "Writing vocals…"],
  [
    { phase: "compressing_audio", ratio: 0.5, chunkIndex: 1, chunkCount: 2 },
    0.472,
    "Compressing audio, chunk 2/2",
    "Compressing audio for cloud upload…",
  ],
  [{ phase: "uploading", ratio: 0 }, 0.494, "Preparing cloud upload", "Preparing cloud upload…"],
  [
    { phase: "uploading", ratio: 0.5, chunkCount: 1 },
    0.45 + 0.55 * 0.24,
    "Uploading audio",
    "Uploading audio to cloud…",
  ],
  [{ phase: "waiting", ratio: 1 }, 1, "Waiting for transcription", "Transcribing with Groq Whisper Turbo…"],
  [
    { phase: "loading", ratio: 1, provider: "cpu" },
    0.45,
    "Transcribing with CPU fallback",
    "Transcribing with CPU fallback…",
  ],
  [{ phase: "loading", ratio: 0, provider: "directml" }, 0.3, "Loading GPU (DirectML)", "Loading GPU (DirectML)…"],
  [{ phase: "releasing" }, 1, "Releasing speech model", "Releasing speech model…"],
  [
    { phase: "transcribing", ratio: 0.5, chunkIndex: 0, chunkCount: 3 },
    0.725,
    "Transcribing with speech model, chunk 1/3",
    "Transcribing (speech model, chunk 1/3)…",
  ],
])("transcription progress %o", (p, progress, detail, message) => {
  const view = transcriptionView(p, engineLabel("groq"));
  expect(view.progress).toBeCloseTo(progress);
  expect([view.detail, view.message]).toEqual([detail, message]);
});
