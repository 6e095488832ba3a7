// How the page tells a failed native job from a stopped one, and what it
// says about a failure. A job's error carries a code: the transcription and
// audio jobs send the kind of the native error ("not_found", "invalid_input",
// "busy", "io", "cancelled", "internal"), the analysis its own codes
// ("model_missing", "tensor_contract_mismatch", …), the render "render_failed"
// or "cancelled".

import { NativeJobError } from "./nativeJobs";

// True for work that ended because it was stopped rather than because it
// failed: the page's own abort (an "AbortError"), or a native job that
// reports the code "cancelled".
export function isCancelled(error: unknown): boolean {
  if (error instanceof NativeJobError) return error.code === "cancelled";
  return (error as { name?: unknown } | null)?.name === "AbortError";
}

export const VISION_MODEL_FAILED =
  "Face and subject analysis could not run: a vision model file is damaged or not the model this version expects. Reinstall the program's vision models, then resume this step.";

// The sentence each code stands for. A code that is not here (internal,
// render_failed, decode_failed, …) already comes with a sentence of the
// job's own, which is shown as it came.
const SENTENCES: ReadonlyMap<string, string> = new Map(
  Object.entries({
    not_found:
      "A model or file this step needs is missing. Install the speech models in Settings, or choose the video again if it was moved, then resume this step.",
    invalid_input: "The audio of this clip could not be read: it is damaged or in a form this step does not take.",
    busy: "Another task is holding what this step needs. Wait a moment, then resume this step.",
    io: "The computer could not read or write a file this step needs. Check that the disk has room, then resume this step.",
    model_missing:
      "Face and subject analysis could not run: a vision model file is missing. Reinstall the program's vision models, then resume this step.",
    // The model runtime's own words ("Missing output 448"): a model file that
    // loads but is not the model it should be.
    tensor_contract_mismatch: VISION_MODEL_FAILED,
    output_mapping_failed: VISION_MODEL_FAILED,
    evaluation_failed: VISION_MODEL_FAILED,
    cpu_session_failed: VISION_MODEL_FAILED,
  }),
);

// The sentence of a job error's code, or null when the code has none.
export function jobErrorSentence(code: string | undefined): string | null {
  return (code !== undefined && SENTENCES.get(code)) || null;
}

// A failed job's error as the page shows it: the sentence of its code,
// followed by the job's own text in parentheses (it names the file or the
// model's fault) unless it says nothing more; any other error unchanged.
export function jobFailure(error: unknown): unknown {
  if (!(error instanceof NativeJobError)) return error;
  const sentence = jobErrorSentence(error.code);
  if (!sentence) return error;
  const detail = error.message.trim();
  const text = detail && !sentence.includes(detail) ? `${sentence} (${detail})` : sentence;
  return new Error(text, { cause: error });
}
