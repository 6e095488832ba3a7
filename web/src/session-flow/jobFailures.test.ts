import { expect, test } from "vitest";
import { VISION_MODEL_FAILED, isCancelled, jobFailure } from "../jobs/jobErrors";
import { NativeJobError } from "../jobs/nativeJobs";
import { failureText } from "./steps";

const jobError = (code: string | undefined, message: string) => new NativeJobError({ code, message, fatal: true });

// What a failed step shows for each code a job sends, the job's own text
// kept after the sentence where it names more.
test.each<[string | undefined, string, string]>([
  [
    "not_found",
    "Local model is not installed",
    "A model or file this step needs is missing. Install the speech models in Settings, or choose the video again if it was moved, then resume this step. (Local model is not installed)",
  ],
  [
    "invalid_input",
    "Invalid audio: Audio has no channels",
    "The audio of this clip could not be read: it is damaged or in a form this step does not take. (Invalid audio: Audio has no channels)",
  ],
  [
    "busy",
    "database is locked",
    "Another task is holding what this step needs. Wait a moment, then resume this step. (database is locked)",
  ],
  [
    "io",
    "Failed to open audio: Permission denied",
    "The computer could not read or write a file this step needs. Check that the disk has room, then resume this step. (Failed to open audio: Permission denied)",
  ],
  [
    "model_missing",
    "Missing resource /models/face.onnx",
    "Face and subject analysis could not run: a vision model file is missing. Reinstall the program's vision models, then resume this step. (Missing resource /models/face.onnx)",
  ],
  ["tensor_contract_mismatch", "Missing output 448", `${VISION_MODEL_FAILED} (Missing output 448)`],
  [
    "io",
    "",
    "The computer could not read or write a file this step needs. Check that the disk has room, then resume this step.",
  ],
  // Codes whose text is already a sentence of the job's own.
  ["internal", "Whisper transcription task failed: out of memory", "Whisper transcription task failed: out of memory"],
  [
    "render_failed",
    "This video cannot be rendered: no video stream.",
    "This video cannot be rendered: no video stream.",
  ],
  [undefined, "Inference error: Model returned no result", "Inference error: Model returned no result"],
])("a job error with code %s shows its sentence", (code, message, shown) => {
  expect(failureText(jobError(code, message))).toBe(shown);
});

test("the sentence keeps the job's error as its cause", () => {
  const error = jobError("not_found", "Local model is not installed");
  expect((jobFailure(error) as Error).cause).toBe(error);
  const plain = new Error("Could not save this video to your project.");
  expect(jobFailure(plain)).toBe(plain);
});

test.each<[string, unknown, boolean]>([
  [
    "a job that reports cancelled",
    new NativeJobError({ code: "cancelled", message: "Transcription was cancelled" }),
    true,
  ],
  ["the page's own abort", new DOMException("Conversion aborted", "AbortError"), true],
  ["a failed job", jobError("internal", "Transcription was cancelled"), false],
  ["a plain error", new Error("cancelled"), false],
  ["nothing", null, false],
])("%s is a stop: %s", (_name, error, stopped) => {
  expect(isCancelled(error)).toBe(stopped);
});
