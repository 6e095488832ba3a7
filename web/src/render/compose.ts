// One output frame of one format: the panels the layout asks for, burned-in
// captions and branding, drawn on a reused off-screen canvas; or, for a
// single panel with nothing drawn over it, a crop of the decoded frame.
import type { VideoSample } from "mediabunny";
import {
  captionBand,
  captionStillKey,
  drawCaptionsAt,
  groupAt,
  type CaptionFrameContext,
  type Ctx2D,
} from "../captions/renderer";
import { planFrameLayout, type PixelRect } from "../reframe/analysis";
import type { RenderSchema } from "../reframe/framing";
import { sourceTimeToClip } from "../timeline/clipTime";
import type { Settings } from "../session/settings";
import { hostEncodesBufferFrames, isWebKitEncoder } from "./encoder";
import { matrixOf, planarKernels, rgbMatrixOf, type FrameJob, type PanelJob } from "./planar";
import { PlanarWorkers, type BuiltFrame } from "./planarWorkers";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Panel {
  source: PixelRect;
  destination: Rect;
}

export interface PanelLayout {
  mode: "single-crop" | "split";
  panels: Panel[];
}

const even = (v: number) => Math.round(v / 2) * 2;
const EPS = 1e-9;

// A window of the output's aspect centred on the frame.
function centredWindow(src: { width: number; height: number }, out: { width: number; height: number }): PixelRect {
  const aspect = out.width / out.height;
  let sw = src.width;
  let sh = sw / aspect;
  if (sh > src.height) {
    sh = src.height;
    sw = sh * aspect;
  }
  return { sx: (src.width - sw) / 2, sy: (src.height - sh) / 2, sw, sh };
}

function fitSingle(
  view: PixelRect,
  src: { width: number; height: number },
  out: { width: number; height: number },
  content?: Rect | null,
): PixelRect {
  let r = { ...view };
  if (content && !(content.x <= EPS && content.y <= EPS && content.width >= 1 - EPS && content.height >= 1 - EPS)) {
    const cx = content.x * src.width;
    const cy = content.y * src.height;
    const x0 = Math.max(r.sx, cx);
    const y0 = Math.max(r.sy, cy);
    const x1 = Math.min(r.sx + r.sw, cx + content.width * src.width);
    const y1 = Math.min(r.sy + r.sh, cy + content.height * src.height);
    if (x1 - x0 >= 2 && y1 - y0 >= 2) r = { sx: x0, sy: y0, sw: x1 - x0, sh: y1 - y0 };
  }
  const want = out.width / out.height;
  const have = r.sw / r.sh;
  if (Math.abs(have - want) > 0.001) {
    if (have > want) {
      const sw = r.sh * want;
      r = { ...r, sx: r.sx + (r.sw - sw) / 2, sw };
    } else {
      const sh = r.sw / want;
      r = { ...r, sy: r.sy + (r.sh - sh) / 2, sh };
    }
  }
  return r;
}

// Panels of a split: two halves stacked; three in portrait as the top half
// and two bottom quarters, in landscape a left 60 % and two stacked parts.
export function splitPanels(views: readonly PixelRect[], out: { width: number; height: number }): Panel[] {
  const { width: W, height: H } = out;
  if (views.length === 2) {
    const half = even(H / 2);
    return [
      { source: views[0], destination: { x: 0, y: 0, width: W, height: half } },
      { source: views[1], destination: { x: 0, y: half, width: W, height: H - half } },
    ];
  }
  if (H >= W) {
    const half = even(H / 2);
    const mid = even(W / 2);
    return [
      { source: views[0], destination: { x: 0, y: 0, width: W, height: half } },
      { source: views[1], destination: { x: 0, y: half, width: mid, height: H - half } },
      { source: views[2], destination: { x: mid, y: half, width: W - mid, height: H - half } },
    ];
  }
  const left = even(W * 0.6);
  const half = even(H / 2);
  return [
    { source: views[0], destination: { x: 0, y: 0, width: left, height: H } },
    { source: views[1], destination: { x: left, y: 0, width: W - left, height: half } },
    { source: views[2], destination: { x: left, y: half, width: W - left, height: H - half } },
  ];
}

export function panelLayout(
  analysis: RenderSchema | null | undefined,
  formatId: string,
  src: { width: number; height: number },
  out: { width: number; height: number },
  time: number,
  disabledCollageRegions?: ReadonlySet<string>,
): PanelLayout {
  const plan = analysis ? planFrameLayout(analysis, formatId, src, time, { disabledCollageRegions }) : null;
  if (plan && plan.mode === "split" && plan.viewports.length >= 2) {
    return { mode: "split", panels: splitPanels(plan.viewports.slice(0, 3), out) };
  }
  const view = plan?.viewports[0] ?? centredWindow(src, out);
  const source = fitSingle(view, src, out, analysis?.contentRect ?? null);
  return {
    mode: "single-crop",
    panels: [{ source, destination: { x: 0, y: 0, width: out.width, height: out.height } }],
  };
}

// The visible rectangle of a crop without a canvas, or null when the frame
// cannot be cropped so.
export function fastCropRect(
  source: PixelRect,
  coded: { width: number; height: number },
): { x: number; y: number; width: number; height: number } | null {
  let x = Math.max(0, Math.floor(source.sx));
  let y = Math.max(0, Math.floor(source.sy));
  let w = Math.max(2, Math.floor(source.sw));
  let h = Math.max(2, Math.floor(source.sh));
  x -= x % 2;
  y -= y % 2;
  w = Math.min(w, coded.width - x);
  h = Math.min(h, coded.height - y);
  w -= w % 2;
  h -= h % 2;
  if (w < 2 || h < 2) return null;
  return { x, y, width: w, height: h };
}

// ---- Branding ----

export interface BrandingState {
  settings: Settings["branding"];
  logo: ImageBitmap | null;
}

export const brandingActive = (b: BrandingState | null | undefined): boolean =>
  !!b &&
  ((b.settings.kind === "text" && b.settings.text.trim() !== "") || (b.settings.kind === "logo" && b.logo !== null));

export function brandingBox(
  W: number,
  H: number,
  w: number,
  h: number,
  offsetX: number,
  offsetY: number,
): { x: number; y: number } {
  const m = Math.max(8, 0.045 * Math.min(W, H));
  return { x: m + (W - 2 * m - w) * offsetX, y: m + (H - 2 * m - h) * offsetY };
}

export function drawBranding(ctx: Ctx2D, W: number, H: number, b: BrandingState): void {
  const s = b.settings;
  if (s.kind === "off") return;
  const scale = Math.min(W, H) / 1080;
  const m = Math.max(8, 0.045 * Math.min(W, H));
  ctx.save();
  ctx.globalAlpha = s.opacity;
  if (s.kind === "logo" && b.logo) {
    const w = Math.max(8, 1080 * s.logoWidthRatio * scale);
    const h = Math.max(8, (w * b.logo.height) / Math.max(1, b.logo.width));
    const at = brandingBox(W, H, w, h, s.offsetX, s.offsetY);
    ctx.drawImage(b.logo, at.x, at.y, w, h);
  } else if (s.kind === "text" && s.text.trim()) {
    const size = Math.max(12, 1080 * 0.032 * (s.logoWidthRatio / 0.18) * scale);
    ctx.font = `600 ${size}px Inter, system-ui, sans-serif`;
    const maxWidth = Math.max(16, W - 2 * m);
    const w = Math.min(maxWidth, ctx.measureText(s.text).width);
    const h = size * 1.2;
    const at = brandingBox(W, H, w, h, s.offsetX, s.offsetY);
    ctx.fillStyle = "#ffffff";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(s.text, at.x + w / 2, at.y + h / 2, maxWidth);
  }
  ctx.restore();
}

// ---- Composition ----

export interface FrameContext {
  formatId: string;
  analysis?: RenderSchema | null;
  disabledCollageRegions?: ReadonlySet<string>;
  captions?: CaptionFrameContext | null;
  branding?: BrandingState | null;
}

type AnyCanvas = OffscreenCanvas;

// WebKit's encoder ignores a frame's visible rectangle (it encodes the whole
// coded frame with the crop's pixel aspect), so there every frame goes
// through the canvas.
export function encoderHonoursVisibleRect(userAgent = globalThis.navigator?.userAgent ?? ""): boolean {
  return !isWebKitEncoder(userAgent);
}

// Whether the encoder must be given frames made from a canvas. WebKit hands a
// frame made from a buffer (any pixel format) to x264 without a time and
// with a variable frame rate, so x264 takes every such frame after the first
// as lasting no time and spends no bits on it: the picture of the first
// frame, or flat grey, stays. Frames made from a canvas carry a fixed rate
// there and are encoded as drawn. The desktop program mends that input (see
// `hostEncodesBufferFrames`); elsewhere in WebKit every frame is a canvas frame.
export function encoderNeedsCanvasFrames(
  userAgent = globalThis.navigator?.userAgent ?? "",
  scope: object = globalThis,
): boolean {
  return isWebKitEncoder(userAgent) && !hostEncodesBufferFrames(scope);
}

// Draws one panel: the whole frame scaled and placed so that the panel's
// source rectangle fills its destination, clipped to the destination.
// WebKit draws a video frame whole whatever source rectangle it is given, so
// the source rectangle is never handed to the canvas.
export function drawPanel(
  ctx: Ctx2D,
  image: { draw: VideoSample["draw"] },
  src: { width: number; height: number },
  panel: Panel,
): void {
  const { source: s, destination: d } = panel;
  if (s.sw <= 0 || s.sh <= 0) return;
  const kx = d.width / s.sw;
  const ky = d.height / s.sh;
  ctx.save();
  ctx.beginPath();
  ctx.rect(d.x, d.y, d.width, d.height);
  ctx.clip();
  image.draw(
    ctx as OffscreenCanvasRenderingContext2D,
    d.x - s.sx * kx,
    d.y - s.sy * ky,
    src.width * kx,
    src.height * ky,
  );
  ctx.restore();
}

// Whether anything is drawn over the video at source time `time`.
export function overlayAt(frame: FrameContext, time: number): boolean {
  if (frame.branding && brandingActive(frame.branding)) return true;
  const c = frame.captions;
  if (!c?.settings.enabled) return false;
  const clipTime = c.segments && c.segments.length ? sourceTimeToClip(c.segments, time) : Math.max(0, time);
  return groupAt(c.groups, clipTime) !== null;
}

// The decoded frame's pixels as planes, when they can be read so: 4:2:0
// planar, upright, square pixels.
type PlanarSource = VideoFrame & { format: "I420" };
function planarSource(vf: VideoFrame, rotation: number): vf is PlanarSource {
  const r = vf.visibleRect;
  return vf.format === "I420" && rotation === 0 && !!r && r.width === vf.displayWidth && r.height === vf.displayHeight;
}

// Frames a render keeps in flight between decoding and encoding while they
// are built in workers.
export const FRAMES_IN_FLIGHT = 4;

export interface ComposerOptions {
  // Crops without a canvas where the encoder honours a frame's visible
  // rectangle.
  cropWithoutCanvas?: boolean;
  // Builds the video of each frame in planes where the decoded frames allow
  // it (off for tests of the canvas path).
  planar?: boolean;
  // Hands the encoder frames made from the canvas: the video built in
  // planes is put on the canvas as pixels and the captions and branding are
  // drawn over it. On where the encoder needs canvas frames; otherwise the
  // planes, captions blended in, are the encoder's frame.
  canvasFrames?: boolean;
  // Workers that build the planar frames; 0 builds them on this thread.
  workers?: number;
}

const defaultWorkers = () => Math.max(1, Math.min(3, (globalThis.navigator?.hardwareConcurrency ?? 2) - 2));

// The off-screen canvas, kept while the size stays the same.
export class FrameComposer {
  private canvas: AnyCanvas | null = null;
  private ctx: OffscreenCanvasRenderingContext2D | null = null;
  private overlay: OffscreenCanvas | null = null;
  private overlayCtx: OffscreenCanvasRenderingContext2D | null = null;
  private measureCtx: OffscreenCanvasRenderingContext2D | null = null;
  // Scratch canvases of the panels' sizes.
  private scratches = new Map<string, OffscreenCanvasRenderingContext2D>();
  // The captions of the last still caption picture, painted once and drawn
  // again while their key stays the same.
  private captionLayer: {
    canvas: OffscreenCanvas;
    ctx: OffscreenCanvasRenderingContext2D;
    captions: CaptionFrameContext | null;
    width: number;
    height: number;
    key: string | null;
    y: number;
  } | null = null;
  // Frames whose captions were painted afresh into the layer, and frames
  // that drew the layer as it was.
  captionLayerPaints = 0;
  captionLayerReuses = 0;
  private readonly cropWithoutCanvas: boolean;
  private planarOff: boolean;
  private readonly canvasFrames: boolean;
  private readonly workerCount: number;
  private workers: PlanarWorkers | null | undefined;
  private localBuild: ((job: FrameJob) => void) | null = null;
  private closed = false;
  // Buffers back from finished frames, for the next ones.
  private outputs: Uint8Array[] = [];
  private crops: Uint8Array[] = [];
  private pixels: Uint8Array[] = [];
  canvasSkipped = true;
  // Frames built in planes instead of on the canvas, and the workers that
  // built them (0: this thread).
  planarFrames = 0;
  // Frames whose video was built in planes and put on the canvas as pixels.
  pixelFrames = 0;
  workerThreads = 0;
  // Main-thread time spent building frames and making encoder frames from
  // the canvas.
  drawMs = 0;
  frameMs = 0;

  constructor(options: boolean | ComposerOptions = {}) {
    const o = typeof options === "boolean" ? { cropWithoutCanvas: options } : options;
    this.cropWithoutCanvas = o.cropWithoutCanvas ?? encoderHonoursVisibleRect();
    this.planarOff = !(o.planar ?? true);
    this.canvasFrames = o.canvasFrames ?? encoderNeedsCanvasFrames();
    this.workerCount = o.workers ?? defaultWorkers();
  }

  // Ends the workers; the composer builds on this thread afterwards.
  close(): void {
    this.closed = true;
    this.workers?.close();
    this.workers = null;
    this.outputs = [];
    this.crops = [];
    this.pixels = [];
  }

  private buffer(pool: Uint8Array[], size: number, exact: boolean): Uint8Array {
    const i = pool.findIndex((b) => (exact ? b.length === size : b.length >= size));
    return i >= 0 ? pool.splice(i, 1)[0] : new Uint8Array(size);
  }

  private recycle(pool: Uint8Array[], buffers: Uint8Array[]): void {
    for (const b of buffers) if (b.byteLength && pool.length < FRAMES_IN_FLIGHT * 3) pool.push(b);
  }

  // Captions and branding alone, on a transparent canvas: as an image for
  // workers that read it, as straight-alpha RGBA otherwise. Captions alone
  // are drawn into the band of rows they cover (`overlayTop` on), not over
  // the whole frame, so the workers read and blend only those rows.
  private overlayOf(
    out: { width: number; height: number },
    time: number,
    frame: FrameContext,
  ): Pick<FrameJob, "overlay" | "overlayImage" | "overlayTop"> {
    let top = 0;
    let rows = out.height;
    if (frame.captions && !(frame.branding && brandingActive(frame.branding))) {
      const band = captionBand(this.measure(), out, time, frame.captions);
      if (band) {
        top = Math.max(0, Math.floor(band.y / 2) * 2);
        rows = Math.min(out.height - top, Math.ceil((band.y + band.height - top) / 2) * 2);
      }
    }
    if (!this.overlay || this.overlay.width !== out.width || this.overlay.height !== rows) {
      this.overlay = new OffscreenCanvas(out.width, rows);
      this.overlayCtx = this.overlay.getContext("2d", { willReadFrequently: true });
      if (!this.overlayCtx) throw new Error("Could not create 2D canvas for frame effect.");
    }
    const ctx = this.overlayCtx!;
    const asImage = this.workers?.readsImages === true;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    ctx.clearRect(0, 0, out.width, rows);
    ctx.save();
    ctx.translate(0, -top);
    if (frame.captions) drawCaptionsAt(ctx, out, time, frame.captions);
    if (frame.branding && brandingActive(frame.branding)) drawBranding(ctx, out.width, out.height, frame.branding);
    ctx.restore();
    if (asImage) return { overlay: null, overlayImage: this.overlay.transferToImageBitmap(), overlayTop: top };
    return { overlay: ctx.getImageData(0, 0, out.width, rows).data, overlayTop: top };
  }

  // A context to measure caption text with.
  private measure(): OffscreenCanvasRenderingContext2D {
    if (!this.measureCtx) {
      this.measureCtx = new OffscreenCanvas(1, 1).getContext("2d");
      if (!this.measureCtx) throw new Error("Could not create 2D canvas for frame effect.");
    }
    return this.measureCtx;
  }

  // The job that builds the output frame in planes: each panel's crop
  // copied out of the decoded frame, and the overlay blended in, or, for a
  // canvas frame, the planes turned into RGBA pixels (the overlay is drawn
  // on the canvas then). Null when the decoded frame is not planar 4:2:0 or
  // cannot be read so.
  private async planarJob(
    vf: VideoFrame,
    rotation: number,
    src: { width: number; height: number },
    out: { width: number; height: number },
    time: number,
    frame: FrameContext,
  ): Promise<FrameJob | null> {
    if (!planarSource(vf, rotation) || out.width % 2 || out.height % 2) return null;
    const layout = panelLayout(frame.analysis, frame.formatId, src, out, time, frame.disabledCollageRegions);
    const visible = vf.visibleRect!;
    const panels: PanelJob[] = [];
    for (const p of layout.panels) {
      const d = p.destination;
      const rect = fastCropRect(p.source, { width: visible.width, height: visible.height });
      if (!rect || d.x % 2 || d.y % 2 || d.width % 2 || d.height % 2) return null;
      rect.x += visible.x;
      rect.y += visible.y;
      if (rect.x % 2 || rect.y % 2) return null;
      let data: Uint8Array;
      let planes: PlaneLayout[];
      try {
        data = this.buffer(this.crops, vf.allocationSize({ rect }), false);
        planes = await vf.copyTo(data, { rect });
      } catch {
        // A frame that cannot be read so goes through the canvas, and so do
        // the rest of the render's.
        this.planarOff = true;
        return null;
      }
      panels.push({
        data,
        planes: planes.map((l) => ({ offset: l.offset, stride: l.stride })),
        width: rect.width,
        height: rect.height,
        destination: d,
      });
    }
    const covered = layout.panels.reduce((a, p) => a + p.destination.width * p.destination.height, 0);
    const job: FrameJob = {
      width: out.width,
      height: out.height,
      fill: covered < out.width * out.height,
      panels,
      overlay: null,
      matrix: matrixOf(vf.colorSpace),
      // No output planes for a canvas frame.
      out: this.canvasFrames ? new Uint8Array(0) : this.buffer(this.outputs, (out.width * out.height * 3) / 2, true),
    };
    if (!this.canvasFrames) return { ...job, ...(overlayAt(frame, time) ? this.overlayOf(out, time, frame) : {}) };
    // The canvas scales the crops: the workers only turn them into pixels.
    job.cropPixels = true;
    job.rgbMatrix = rgbMatrixOf(vf.colorSpace);
    job.rgba = this.buffer(this.pixels, panels.reduce((a, p) => a + p.width * p.height, 0) * 4, false);
    return job;
  }

  private async startWorkers(): Promise<void> {
    if (this.workers !== undefined) return;
    this.workers = null;
    const pool = this.workerCount > 0 ? await PlanarWorkers.create(this.workerCount) : null;
    if (this.workers === null && !this.closed) {
      this.workers = pool;
      if (pool) this.workerThreads = this.workerCount;
    } else pool?.close();
  }

  private build(job: FrameJob): Promise<BuiltFrame> {
    if (this.workers) return this.workers.run(job);
    this.localBuild ??= planarKernels().createBuilder();
    this.localBuild(job);
    return Promise.resolve({
      out: job.out,
      rgba: job.rgba ?? null,
      crops: job.panels.map((p) => p.data),
    });
  }

  // Starts the encoder's input for one decoded sample. Once this resolves
  // the sample is no longer needed (the caller closes it); `ready` is the
  // frame, built in planes where the decoded frame allows it and on the
  // canvas otherwise, which the caller closes too.
  async startFrame(
    sample: VideoSample,
    out: { width: number; height: number },
    time: number,
    frame: FrameContext,
    timing: { timestamp: number; duration: number },
  ): Promise<{ ready: Promise<VideoFrame> }> {
    const plain = !frame.captions?.settings.enabled && !brandingActive(frame.branding);
    if (!(plain && this.cropWithoutCanvas) && !this.planarOff && sample.format === "I420") {
      await this.startWorkers();
      const t0 = performance.now();
      const src = { width: sample.displayWidth, height: sample.displayHeight };
      const vf = sample.toVideoFrame();
      let job: FrameJob | null;
      let colorSpace: VideoColorSpaceInit | undefined;
      const micros = {
        timestamp: Math.round(timing.timestamp * 1e6),
        duration: Math.round(timing.duration * 1e6),
      };
      try {
        job = await this.planarJob(vf, sample.rotation, src, out, time, frame);
        colorSpace = vf.colorSpace?.toJSON?.();
      } finally {
        vf.close();
      }
      if (job?.rgba) {
        this.pixelFrames++;
        const fill = job.fill;
        const parts = job.panels.map((p) => ({ width: p.width, height: p.height, destination: p.destination }));
        // Each built frame goes onto the canvas and out as the encoder's
        // frame in one synchronous step, so frames finishing in any order
        // never share the canvas.
        const ready = this.build(job).then((built) => {
          try {
            if (!built.rgba) throw new Error("Building a frame failed: no pixels came back.");
            return this.frameFromPixels(built.rgba, parts, fill, out, time, frame, micros);
          } finally {
            this.recycle(this.outputs, [built.out]);
            this.recycle(this.crops, built.crops);
            if (built.rgba) this.recycle(this.pixels, [built.rgba]);
          }
        });
        this.drawMs += performance.now() - t0;
        return { ready };
      }
      if (job) {
        this.planarFrames++;
        const { width, height } = job;
        const init: VideoFrameBufferInit = {
          format: "I420",
          codedWidth: width,
          codedHeight: height,
          timestamp: Math.round(timing.timestamp * 1e6),
          duration: Math.round(timing.duration * 1e6),
          ...(colorSpace ? { colorSpace } : {}),
        };
        const ready = this.build(job).then((built) => {
          try {
            return new VideoFrame(built.out, init);
          } finally {
            this.recycle(this.outputs, [built.out]);
            this.recycle(this.crops, built.crops);
          }
        });
        this.drawMs += performance.now() - t0;
        return { ready };
      }
    }
    return { ready: Promise.resolve(this.compose(sample, out, time, frame, timing)) };
  }

  context(width: number, height: number, clear = true): OffscreenCanvasRenderingContext2D {
    if (!this.canvas || this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas = new OffscreenCanvas(width, height);
      // A canvas in memory: a frame made from it is a copy rather than a
      // read-back from the graphics card. Opaque, as every frame is: the
      // encoder's frames then carry no alpha to convert.
      this.ctx = this.canvas.getContext("2d", { willReadFrequently: true, alpha: false });
      if (!this.ctx) throw new Error("Could not create 2D canvas for frame effect.");
    }
    const ctx = this.ctx!;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    ctx.filter = "none";
    if (clear) ctx.clearRect(0, 0, width, height);
    return ctx;
  }

  get surface(): AnyCanvas | null {
    return this.canvas;
  }

  // Draws the frame at source time `time` (seconds) onto the canvas.
  draw(
    image: { draw: VideoSample["draw"] },
    src: { width: number; height: number },
    out: { width: number; height: number },
    time: number,
    frame: FrameContext,
  ): OffscreenCanvasRenderingContext2D {
    const layout = panelLayout(frame.analysis, frame.formatId, src, out, time, frame.disabledCollageRegions);
    const ctx = this.context(out.width, out.height);
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, out.width, out.height);
    for (const p of layout.panels) this.drawPanel(ctx, image, src, p);
    if (frame.captions) this.drawCaptions(ctx, out, time, frame.captions);
    if (frame.branding && brandingActive(frame.branding)) drawBranding(ctx, out.width, out.height, frame.branding);
    return ctx;
  }

  // Draws one panel: the rows and columns of the frame under its source
  // rectangle drawn unscaled onto a scratch canvas, and that canvas's part
  // scaled into the destination. A canvas honours a source rectangle, so
  // only the panel's pixels are scaled, not the whole frame as `drawPanel`
  // must. A source reaching outside the frame is drawn by `drawPanel`.
  private drawPanel(
    ctx: OffscreenCanvasRenderingContext2D,
    image: { draw: VideoSample["draw"] },
    src: { width: number; height: number },
    panel: Panel,
  ): void {
    const { source: s, destination: d } = panel;
    if (s.sw <= 0 || s.sh <= 0) return;
    const x0 = Math.floor(s.sx);
    const y0 = Math.floor(s.sy);
    const w = Math.ceil(s.sx + s.sw) - x0;
    const h = Math.ceil(s.sy + s.sh) - y0;
    const scratch = x0 >= 0 && y0 >= 0 && x0 + w <= src.width && y0 + h <= src.height ? this.scratch(w, h) : null;
    if (!scratch) {
      drawPanel(ctx, image, src, panel);
      return;
    }
    image.draw(scratch, -x0, -y0, src.width, src.height);
    ctx.drawImage(scratch.canvas, s.sx - x0, s.sy - y0, s.sw, s.sh, d.x, d.y, d.width, d.height);
  }

  private scratch(width: number, height: number): OffscreenCanvasRenderingContext2D | null {
    let ctx = this.scratches.get(`${width}x${height}`) ?? null;
    if (!ctx) {
      if (this.scratches.size >= 6) this.scratches.clear();
      // In memory like the frame's canvas; every pixel is drawn each time.
      ctx = new OffscreenCanvas(width, height).getContext("2d", { willReadFrequently: true, alpha: false });
      if (!ctx) return null;
      this.scratches.set(`${width}x${height}`, ctx);
    }
    return ctx;
  }

  // Draws the captions at `time`: a still picture (the same text, the same
  // highlight, nothing easing) is painted once into a layer of the rows it
  // covers and that layer is drawn while it stays the same; captions that
  // move are drawn straight onto the frame.
  private drawCaptions(
    ctx: OffscreenCanvasRenderingContext2D,
    out: { width: number; height: number },
    time: number,
    captions: CaptionFrameContext,
  ): void {
    const key = captionStillKey(time, captions);
    if (key === "") return;
    const band = key === null ? null : captionBand(ctx, out, time, captions);
    if (key === null || !band) {
      drawCaptionsAt(ctx, out, time, captions);
      return;
    }
    let layer = this.captionLayer;
    const same =
      layer &&
      layer.key === key &&
      layer.captions === captions &&
      layer.width === out.width &&
      layer.height === out.height &&
      layer.y === band.y &&
      layer.canvas.height === band.height;
    if (!same) {
      if (!layer || layer.canvas.width !== out.width || layer.canvas.height !== band.height) {
        const canvas = new OffscreenCanvas(out.width, band.height);
        // In memory like the frame's canvas, so drawing it there is a copy.
        const lctx = canvas.getContext("2d", { willReadFrequently: true });
        if (!lctx) {
          drawCaptionsAt(ctx, out, time, captions);
          return;
        }
        layer = { canvas, ctx: lctx, captions, width: out.width, height: out.height, key, y: band.y };
        this.captionLayer = layer;
      }
      const lctx = layer.ctx;
      lctx.setTransform(1, 0, 0, 1, 0, 0);
      lctx.globalAlpha = 1;
      lctx.globalCompositeOperation = "source-over";
      lctx.filter = "none";
      lctx.clearRect(0, 0, layer.canvas.width, layer.canvas.height);
      lctx.save();
      lctx.translate(0, -band.y);
      drawCaptionsAt(lctx, out, time, captions);
      lctx.restore();
      Object.assign(layer, { captions, width: out.width, height: out.height, key, y: band.y });
      this.captionLayerPaints++;
    } else this.captionLayerReuses++;
    ctx.drawImage(layer!.canvas, 0, band.y);
  }

  // A frame made from the canvas with the panels' crops in `rgba` (opaque
  // pixels of each crop's size, one after another) scaled into their places
  // as its video, and the captions and branding drawn over it.
  private frameFromPixels(
    rgba: Uint8Array,
    panels: { width: number; height: number; destination: Rect }[],
    fill: boolean,
    out: { width: number; height: number },
    time: number,
    frame: FrameContext,
    micros: { timestamp: number; duration: number },
  ): VideoFrame {
    this.canvasSkipped = false;
    const t0 = performance.now();
    // The panels cover the canvas unless `fill`: no clearing first.
    const ctx = this.context(out.width, out.height, false);
    if (fill) {
      ctx.fillStyle = "#000";
      ctx.fillRect(0, 0, out.width, out.height);
    }
    let at = 0;
    for (const p of panels) {
      const size = p.width * p.height * 4;
      const pixels = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset + at, size);
      at += size;
      const d = p.destination;
      const scratch = this.scratch(p.width, p.height);
      if (!scratch) throw new Error("Could not create 2D canvas for frame effect.");
      scratch.putImageData(new ImageData(pixels, p.width, p.height), 0, 0);
      ctx.imageSmoothingEnabled = true;
      ctx.drawImage(scratch.canvas, 0, 0, p.width, p.height, d.x, d.y, d.width, d.height);
    }
    if (frame.captions) this.drawCaptions(ctx, out, time, frame.captions);
    if (frame.branding && brandingActive(frame.branding)) drawBranding(ctx, out.width, out.height, frame.branding);
    const t1 = performance.now();
    const vf = new VideoFrame(this.canvas!, micros);
    this.drawMs += t1 - t0;
    this.frameMs += performance.now() - t1;
    return vf;
  }

  // The encoder's input for one decoded sample; the caller closes both.
  compose(
    sample: VideoSample,
    out: { width: number; height: number },
    time: number,
    frame: FrameContext,
    timing: { timestamp: number; duration: number },
  ): VideoFrame {
    const micros = { timestamp: Math.round(timing.timestamp * 1e6), duration: Math.round(timing.duration * 1e6) };
    const src = { width: sample.displayWidth, height: sample.displayHeight };
    const plain = !frame.captions?.settings.enabled && !brandingActive(frame.branding);
    if (plain && sample.rotation === 0 && this.cropWithoutCanvas) {
      const layout = panelLayout(frame.analysis, frame.formatId, src, out, time, frame.disabledCollageRegions);
      const crop =
        layout.panels.length === 1
          ? fastCropRect(layout.panels[0].source, { width: sample.codedWidth, height: sample.codedHeight })
          : null;
      if (crop) {
        const vf = sample.toVideoFrame();
        try {
          // Square pixels: the encoder scales the crop to the output size.
          // (A display size of the output's would be carried into the stream
          // as a pixel aspect by some encoders.)
          return new VideoFrame(vf, {
            visibleRect: crop,
            displayWidth: crop.width,
            displayHeight: crop.height,
            ...micros,
          });
        } catch {
          // Falls through to the canvas.
        } finally {
          vf.close();
        }
      }
    }
    this.canvasSkipped = false;
    const t0 = performance.now();
    this.draw(sample, src, out, time, frame);
    const t1 = performance.now();
    const vf = new VideoFrame(this.canvas!, micros);
    this.drawMs += t1 - t0;
    this.frameMs += performance.now() - t1;
    return vf;
  }
}

// ---- Preview of one format ----

// The output size (after the resolution cap) scaled to `height`.
export function previewCanvasSize(
  out: { width: number; height: number },
  height: number,
): { width: number; height: number } {
  return { width: Math.max(1, Math.round((out.width * height) / out.height)), height: Math.max(1, Math.round(height)) };
}
