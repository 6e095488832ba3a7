// A render run: the clips one after another, the selected formats of each
// clip in parallel, with per-output progress, stop, continue and restart.
import { isCancelled } from "../jobs/jobErrors";
import type { FormatId } from "../session/formats";
import {
  type ClipRenderStatus,
  type ExportEntryLike,
  existingExports,
  orderByCatalogue,
  renderKey,
} from "./renderQueue";

export interface RunClip {
  index: number;
  startSec: number;
  endSec: number;
  signature: string;
}

export interface RunEntry extends ExportEntryLike {
  registrationPending?: boolean;
}

export interface RunState {
  stage: "preview" | "done";
  message: string;
  progress: Record<string, number | null>;
  clipStatus: Record<number, ClipRenderStatus>;
  signatures: Record<number, string>;
  history: RunEntry[];
  error: string | null;
}

export type RunResult = "completed" | "aborted" | "failed";

export interface RenderFormatJob {
  clip: RunClip;
  formatId: FormatId;
  signal: AbortSignal;
  onProgress(fraction: number): void;
}

export interface RenderRunDeps {
  clips(): RunClip[];
  // The user's choice for a clip, else the formats enabled in the settings.
  formatsFor(clipIndex: number): readonly string[];
  renderFormat(job: RenderFormatJob): Promise<RunEntry>;
  saveStage(stage: "preview" | "done"): void;
  onState(state: RunState): void;
  initial?: Partial<RunState>;
}

export interface RunOptions {
  skipCompleted?: boolean;
  skipExisting?: boolean;
}

export const RENDER_FAILED = "Render failed, adjust preview and try again";
export const DISK_FULL = "Render failed: the disk is full. Free up space, then render again";

// The file commands answer a full disk (or a spent quota) with the system's
// text, "No space left on device (os error 28)", after a sentence of theirs.
export function isDiskFull(text: string): boolean {
  return /\(os error (28|122)\)|No space left on device|Disk quota exceeded/i.test(text);
}

export function mergeEntries(old: readonly RunEntry[], added: readonly RunEntry[]): RunEntry[] {
  const ids = new Set(added.map((e) => e.id));
  return [...added, ...old.filter((e) => !ids.has(e.id))].sort((a, b) =>
    a.exportedAt < b.exportedAt ? 1 : a.exportedAt > b.exportedAt ? -1 : 0,
  );
}

export class RenderRunner {
  state: RunState;
  private controller: AbortController | null = null;
  private inFlight = new Set<string>();

  constructor(private readonly deps: RenderRunDeps) {
    this.state = {
      stage: "preview",
      message: "",
      progress: {},
      clipStatus: {},
      signatures: {},
      history: [],
      error: null,
      ...deps.initial,
    };
  }

  private set(patch: Partial<RunState>): void {
    this.state = { ...this.state, ...patch };
    this.deps.onState(this.state);
  }

  private setClip(index: number, status: ClipRenderStatus): void {
    this.set({ clipStatus: { ...this.state.clipStatus, [index]: status } });
  }

  // The project's exports as read back from disk: the list a run merges its
  // outputs into and checks existing outputs against.
  showHistory(history: RunEntry[]): void {
    this.set({ history });
  }

  get running(): boolean {
    return this.controller !== null && !this.controller.signal.aborted;
  }

  async run(options: RunOptions = {}): Promise<RunResult> {
    const clips = this.deps.clips();
    if (clips.length === 0) {
      this.set({ error: "No clips are available to render." });
      return "failed";
    }
    const formats = new Map(clips.map((c) => [c.index, orderByCatalogue(this.deps.formatsFor(c.index))]));
    const complete = new Set<string>();
    if (options.skipCompleted) {
      for (const c of clips) {
        if (this.state.signatures[c.index] !== c.signature) continue;
        for (const f of formats.get(c.index)!)
          if (this.state.progress[renderKey(c.index, f)] === 1) complete.add(renderKey(c.index, f));
      }
    }
    if (options.skipExisting) {
      const existing = existingExports(this.state.history, clips);
      for (const c of clips)
        for (const f of formats.get(c.index)!) if (existing.get(c.index)?.has(f)) complete.add(renderKey(c.index, f));
    }
    const todo = clips.filter((c) => formats.get(c.index)!.some((f) => !complete.has(renderKey(c.index, f))));
    const withFormats = clips.filter((c) => formats.get(c.index)!.length > 0);
    if (todo.length === 0) {
      if (!options.skipCompleted && !options.skipExisting) {
        this.set({ error: "Select at least one export format." });
        return "failed";
      }
      const clipStatus = { ...this.state.clipStatus };
      for (const c of withFormats) clipStatus[c.index] = "done";
      this.deps.saveStage("done");
      this.set({ clipStatus, stage: "done", message: "Your clips are ready!" });
      return "completed";
    }

    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    this.inFlight.clear();
    const current = () => this.controller === controller && !controller.signal.aborted;

    const progress: Record<string, number | null> = {};
    const clipStatus = { ...this.state.clipStatus };
    for (const c of withFormats) {
      const keys = formats.get(c.index)!.map((f) => renderKey(c.index, f));
      for (const k of keys) progress[k] = complete.has(k) ? 1 : null;
      clipStatus[c.index] = keys.every((k) => complete.has(k)) ? "done" : "queued";
    }
    this.deps.saveStage("preview");
    this.set({
      stage: "preview",
      message: `Rendering ${todo.length} ${todo.length === 1 ? "clip" : "clips"}…`,
      progress,
      clipStatus,
      signatures: options.skipCompleted ? this.state.signatures : {},
      error: null,
    });

    let failing: number | null = null;
    try {
      for (let i = 0; i < todo.length; i++) {
        if (!current()) return this.stopped(controller);
        const clip = todo[i];
        failing = clip.index;
        const outputs = formats.get(clip.index)!.filter((f) => !complete.has(renderKey(clip.index, f)));
        this.set({ message: `Rendering clip ${i + 1} of ${todo.length}…` });
        this.setClip(clip.index, "rendering");
        const settled = await Promise.allSettled(
          outputs.map((formatId) => {
            const key = renderKey(clip.index, formatId);
            this.inFlight.add(key);
            return this.deps
              .renderFormat({
                clip,
                formatId,
                signal: controller.signal,
                onProgress: (fraction) => {
                  if (current())
                    this.set({ progress: { ...this.state.progress, [key]: Math.max(0, Math.min(0.999, fraction)) } });
                },
              })
              .finally(() => this.inFlight.delete(key));
          }),
        );
        if (this.controller !== controller) return "aborted";
        const results = settled.flatMap((s) => (s.status === "fulfilled" ? [s.value] : []));
        const nextProgress = { ...this.state.progress };
        for (const r of results) nextProgress[renderKey(clip.index, r.formatId)] = 1;
        this.set({
          history: mergeEntries(this.state.history, results),
          progress: nextProgress,
          signatures: results.length
            ? { ...this.state.signatures, [clip.index]: clip.signature }
            : this.state.signatures,
        });
        const keys = formats.get(clip.index)!.map((f) => renderKey(clip.index, f));
        if (keys.every((k) => this.state.progress[k] === 1)) this.setClip(clip.index, "done");
        if (controller.signal.aborted) return this.stopped(controller);
        const failure = settled.find((s) => s.status === "rejected" && !isCancelled(s.reason));
        if (failure) throw (failure as PromiseRejectedResult).reason;
        // A render the native side stopped ends the run as a stop does.
        if (settled.some((s) => s.status === "rejected")) return this.stopped(controller);
      }
      this.deps.saveStage("done");
      this.set({ stage: "done", message: "Your clips are ready!" });
      this.controller = null;
      return "completed";
    } catch (error) {
      if (isCancelled(error) || controller.signal.aborted) return this.stopped(controller);
      this.deps.saveStage("preview");
      const statuses = { ...this.state.clipStatus };
      for (const [k, s] of Object.entries(statuses))
        if (s === "rendering" || s === "queued") statuses[Number(k)] = "idle";
      if (failing !== null) statuses[failing] = "error";
      const text = error instanceof Error ? error.message : String(error);
      this.set({
        stage: "preview",
        message: isDiskFull(text) ? DISK_FULL : RENDER_FAILED,
        error: text,
        clipStatus: statuses,
      });
      this.controller = null;
      return "failed";
    }
  }

  // Stops the run in progress (or tidies the state when none runs).
  stop(): void {
    const c = this.controller;
    if (c && !c.signal.aborted) {
      const progress = { ...this.state.progress };
      for (const k of this.inFlight) if (progress[k] !== 1) progress[k] = null;
      c.abort(new DOMException("Conversion aborted", "AbortError"));
      this.set({ progress, message: "Stopping…" });
      return;
    }
    this.applyStop();
  }

  private stopped(controller: AbortController): RunResult {
    if (this.controller === controller) {
      this.controller = null;
      this.applyStop();
    }
    return "aborted";
  }

  private applyStop(): void {
    const progress: Record<string, number | null> = {};
    for (const [k, v] of Object.entries(this.state.progress)) progress[k] = v === 1 ? 1 : null;
    const keys = Object.keys(progress);
    const done = keys.filter((k) => progress[k] === 1).length;
    const clipStatus = { ...this.state.clipStatus };
    for (const [k, s] of Object.entries(clipStatus)) {
      if (s !== "queued" && s !== "rendering") continue;
      const own = keys.filter((key) => key.startsWith(`${k}:`));
      clipStatus[Number(k)] = own.length > 0 && own.every((key) => progress[key] === 1) ? "done" : "idle";
    }
    this.set({
      progress,
      clipStatus,
      error: null,
      message:
        keys.length === 0 ? "Rendering stopped" : `Rendering stopped · ${done} of ${keys.length} exports complete`,
    });
  }
}
