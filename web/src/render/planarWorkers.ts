// Frame building off the page's main thread: a few workers made from the
// pixel kernels' source text, each job's buffers moved to a worker and back.
// Where the encoder needs frames made from a canvas, the workers answer the
// built frame as RGBA pixels too.
import { planarKernels, type FrameJob } from "./planar";

interface Done {
  id: number;
  canRead?: boolean;
  out?: Uint8Array;
  rgba?: Uint8Array | null;
  crops?: Uint8Array[];
  error?: string;
}

export interface BuiltFrame {
  out: Uint8Array;
  // The frame as RGBA pixels, when the job asked for them.
  rgba: Uint8Array | null;
  crops: Uint8Array[];
}

// A worker also reads an overlay handed to it as an image, on a canvas of
// its own, when it has one (it says so when asked first).
const workerSource = () => `
const kernels = (${planarKernels.toString()})();
const build = kernels.createBuilder();
let canvas = null;
let ctx = null;
function pixelsOf(bitmap) {
  if (!canvas || canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
    canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    ctx = canvas.getContext("2d", { willReadFrequently: true });
  }
  ctx.clearRect(0, 0, bitmap.width, bitmap.height);
  ctx.drawImage(bitmap, 0, 0);
  bitmap.close();
  return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
}
self.onmessage = (event) => {
  const job = event.data;
  if (job.probe) {
    let canRead = false;
    try {
      canRead = typeof OffscreenCanvas !== "undefined" && !!new OffscreenCanvas(2, 2).getContext("2d");
    } catch (e) {}
    self.postMessage({ id: job.id, canRead });
    return;
  }
  try {
    if (job.overlayImage) job.overlay = pixelsOf(job.overlayImage);
    job.overlayImage = null;
    build(job);
    const crops = job.panels.map((p) => p.data);
    const rgba = job.rgba || null;
    const moved = [job.out.buffer, ...crops.map((c) => c.buffer)];
    if (rgba) moved.push(rgba.buffer);
    self.postMessage({ id: job.id, out: job.out, rgba, crops }, moved);
  } catch (error) {
    self.postMessage({ id: job.id, error: String(error && error.message || error) });
  }
};`;

export class PlanarWorkers {
  private readonly pending = new Map<number, { resolve: (v: BuiltFrame) => void; reject: (e: Error) => void }>();
  private probes = new Map<number, (canRead: boolean) => void>();
  // Whether the workers read overlays handed to them as images.
  readsImages = false;
  private next = 0;
  private failure: Error | null = null;

  private constructor(private readonly workers: Worker[]) {
    for (const w of workers) {
      w.onmessage = (event: MessageEvent<Done>) => {
        const done = event.data;
        const probe = this.probes.get(done.id);
        if (probe) {
          this.probes.delete(done.id);
          probe(done.canRead === true);
          return;
        }
        const job = this.pending.get(done.id);
        if (!job) return;
        this.pending.delete(done.id);
        if (done.error || !done.out) job.reject(new Error(`Building a frame failed: ${done.error ?? "no output"}`));
        else job.resolve({ out: done.out, rgba: done.rgba ?? null, crops: done.crops ?? [] });
      };
      w.onerror = (event) => this.fail(new Error(`Building a frame failed: ${event.message || "the worker stopped"}`));
    }
  }

  // `count` workers, or null where workers cannot be made from a script
  // text (the caller builds on its own thread then).
  static async create(count: number): Promise<PlanarWorkers | null> {
    const pool = PlanarWorkers.start(count);
    if (!pool) return null;
    const answers = await Promise.race([
      Promise.all(pool.workers.map((w) => pool.ask(w))),
      new Promise<null>((resolve) => setTimeout(() => resolve(null), 5000)),
    ]);
    if (!answers) {
      pool.close();
      return null;
    }
    pool.readsImages = answers.every(Boolean);
    return pool;
  }

  private ask(worker: Worker): Promise<boolean> {
    const id = this.next++;
    return new Promise<boolean>((resolve) => {
      this.probes.set(id, resolve);
      worker.postMessage({ id, probe: true });
    });
  }

  private static start(count: number): PlanarWorkers | null {
    if (
      typeof Worker === "undefined" ||
      typeof Blob === "undefined" ||
      typeof URL?.createObjectURL !== "function" ||
      count < 1
    )
      return null;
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
      if (job.rgba) transfer.push(job.rgba.buffer);
      if (job.overlay) transfer.push(job.overlay.buffer);
      if (job.overlayImage) transfer.push(job.overlayImage);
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
