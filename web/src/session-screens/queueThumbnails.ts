// Thumbnails of the render queue's rows: one hidden video serves the rows
// that are on screen, one at a time, each with a frame a little into its
// clip; the main (9:16) thumbnail first, the small ones of the other formats
// once the page is idle.
import { aspectRatioOf, findFormat } from "../session/formats";
import { releaseCanvas } from "../shared/drawing";

export type ThumbnailSlot = "main" | string;

export interface ThumbnailClip {
  startSec: number;
  durationSec: number;
}

// CSS sizes; canvases are drawn at twice these.
export const MAIN_THUMB = { width: 101, height: 180 };
export const SMALL_THUMB_HEIGHT = 56;
const FRAME_HEIGHT = 2 * MAIN_THUMB.height;

export const thumbnailTime = (c: ThumbnailClip): number => c.startSec + Math.min(1, 0.15 * c.durationSec);

export function smallThumbSize(formatId: string): { width: number; height: number } {
  const f = findFormat(formatId);
  return { width: Math.round(SMALL_THUMB_HEIGHT * (f ? aspectRatioOf(f.aspectId) : 1)), height: SMALL_THUMB_HEIGHT };
}

// The centre of `image` cropped to the canvas's aspect, drawn over all of it.
export function drawCentreCrop(canvas: HTMLCanvasElement, image: CanvasImageSource, iw: number, ih: number): void {
  const ctx = canvas.getContext("2d");
  if (!ctx || iw <= 0 || ih <= 0) return;
  const target = canvas.width / canvas.height;
  const sw = iw / ih > target ? ih * target : iw;
  const sh = iw / ih > target ? ih : iw / target;
  ctx.drawImage(image, (iw - sw) / 2, (ih - sh) / 2, sw, sh, 0, 0, canvas.width, canvas.height);
  canvas.dataset.drawn = "true";
}

export interface ThumbnailerDeps {
  clip(index: number): ThumbnailClip | undefined;
  idle(fn: () => void): void;
  tick(fn: () => void): void;
}

export class QueueThumbnailer {
  private visible = new Set<number>();
  private frames = new Map<number, HTMLCanvasElement>();
  private canvases = new Map<string, HTMLCanvasElement>();
  private busy = false;
  private failed = false;

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly deps: ThumbnailerDeps,
  ) {
    video.addEventListener("error", () => this.fail("thumbnail video failed to load"));
  }

  setVisible(index: number, on: boolean): void {
    if (on) this.visible.add(index);
    else this.visible.delete(index);
    this.pump();
  }

  // A row's canvas; one that comes after its clip's frame is drawn at once.
  register(index: number, slot: ThumbnailSlot, canvas: HTMLCanvasElement | null): void {
    const key = `${index}:${slot}`;
    if (!canvas) {
      this.canvases.delete(key);
      return;
    }
    this.canvases.set(key, canvas);
    const frame = this.frames.get(index);
    if (frame) drawCentreCrop(canvas, frame, frame.width, frame.height);
  }

  hasFrame = (index: number): boolean => this.frames.has(index);

  // Empties the captured frames once the queue lets the thumbnailer go.
  dispose(): void {
    for (const frame of this.frames.values()) releaseCanvas(frame);
    this.frames.clear();
    this.canvases.clear();
    this.failed = true;
  }

  private fail(reason: string) {
    if (this.failed) return;
    this.failed = true;
    this.busy = false;
    console.warn("render-queue: thumbnail capture failed", reason);
  }

  private pump(): void {
    if (this.busy || this.failed) return;
    const next = [...this.visible].find((i) => !this.frames.has(i) && this.deps.clip(i));
    if (next === undefined) return;
    this.busy = true;
    const clip = this.deps.clip(next)!;
    const video = this.video;
    const onSeeked = () => {
      video.removeEventListener("seeked", onSeeked);
      this.deps.tick(() => this.capture(next));
    };
    video.addEventListener("seeked", onSeeked);
    try {
      video.currentTime = thumbnailTime(clip);
    } catch {
      video.removeEventListener("seeked", onSeeked);
      this.fail("thumbnail seek failed");
    }
  }

  private capture(index: number): void {
    if (this.failed) return;
    const video = this.video;
    const frame = document.createElement("canvas");
    if (video.videoWidth > 0) {
      frame.height = FRAME_HEIGHT;
      frame.width = Math.round((FRAME_HEIGHT * video.videoWidth) / video.videoHeight);
      frame.getContext("2d")?.drawImage(video, 0, 0, frame.width, frame.height);
    }
    this.frames.set(index, frame);
    if (frame.width > 0) {
      const main = this.canvases.get(`${index}:main`);
      if (main) drawCentreCrop(main, frame, frame.width, frame.height);
    }
    this.deps.idle(() => {
      if (frame.width > 0)
        for (const [key, canvas] of this.canvases)
          if (key.startsWith(`${index}:`) && !key.endsWith(":main"))
            drawCentreCrop(canvas, frame, frame.width, frame.height);
      this.busy = false;
      this.pump();
    });
  }
}
