// Frame building off the page's main thread: a few workers made from the
// pixel kernels' source text, each job's buffers moved to a worker and back.
import { planarKernels, type FrameJob } from "./planar";

interface Done {
  id: number;
  out?: Uint8Array;
  crops?: Uint8Array[];
  error?: string;
}

export interface BuiltFrame {
  out: Uint8Array;
  crops: Uint8Array[];
}

const workerSource = () => `
const kernels = (${planarKernels.toString()})();
const build = kernels.createBuilder();
self.onmessage = (event) => {
  const job = event.data;
  try {
    build(job);
    const crops = job.panels.map((p) => p.data);
    self.postMessage({ id: job.id, out: job.out, crops }, [job.out.buffer, ...crops.map((c) => c.buffer)]);
  } catch (error) {
    self.postMessage({ id: job.id, error: String(error && error.message || error) });
  }
};`;

export class PlanarWorkers {
  private readonly pending = new Map<number, { resolve: (v: BuiltFrame) => void; reject: (e: Error) => void }>();
  private next = 0;
  private failure: Error | null = null;

  private constructor(private readonly workers: Worker[]) {
    for (const w of workers) {
      w.onmessage = (event: MessageEvent<Done>) => {
        const done = event.data;
        const job = this.pending.get(done.id);
        if (!job) return;
        this.pending.delete(done.id);
        if (done.error || !done.out) job.reject(new Error(`Building a frame failed: ${done.error ?? "no output"}`));
        else job.resolve({ out: done.out, crops: done.crops ?? [] });
      };
      w.onerror = (event) => this.fail(new Error(`Building a frame failed: ${event.message || "the worker stopped"}`));
    }
  }

  // `count` workers, or null where workers cannot be made from a script
  // text (the caller builds on its own thread then).
  static create(count: number): PlanarWorkers | null {
    if (typeof Worker === "undefined" || typeof Blob === "undefined" || typeof URL?.createObjectURL !== "function" || count < 1) return null;
    const url = URL.createObjectURL(new Blob([workerSource()], { type: "text/javascript" }));
    const workers: Worker[] = [];
    try {
      for (let i = 0; i < count; i++) workers.push(new Worker(url));
    } catch {
      for (const w of workers) w.terminate();
      return null;
    } finally {
      URL.revokeObjectURL(url);
    }
    return new PlanarWorkers(workers);
  }

  private fail(error: Error): void {
    this.failure ??= error;
    for (const job of this.pending.values()) job.reject(error);
    this.pending.clear();
  }

  // Builds the frame in the next worker in turn. The job's buffers move to
  // the worker: the answer hands back the output and the crops.
  run(job: FrameJob): Promise<BuiltFrame> {
    if (this.failure) return Promise.reject(this.failure);
    const id = this.next++;
    const worker = this.workers[id % this.workers.length];
    return new Promise<BuiltFrame>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const transfer: Transferable[] = [job.out.buffer, ...job.panels.map((p) => p.data.buffer)];
      if (job.overlay) transfer.push(job.overlay.buffer);
      try {
        worker.postMessage({ ...job, id }, transfer);
      } catch (error) {
        this.pending.delete(id);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  close(): void {
    this.fail(new Error("Frame building stopped."));
    for (const w of this.workers) w.terminate();
  }
}
