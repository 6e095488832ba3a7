// What one output frame of one format shows: the panels the layout asks for
// (shared by the render's frame plan, the preview and the hand-off) and the
// burned-in captions and branding drawn over them.
import {
  captionBand,
  captionStillKey,
  captionsUseDifference,
  drawCaptionsAt,
  releaseCaptionLayers,
  type CaptionFrameContext,
  type Ctx2D,
} from "../captions/renderer";
import { planFrameLayout, type PixelRect } from "../reframe/analysis";
import { releaseCanvas } from "../shared/drawing";
import type { RenderSchema } from "../reframe/framing";
import type { Settings } from "../session/settings";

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

// ---- Overlay ----

// Captions and branding alone over a transparent frame: straight-alpha RGBA
// rows [top, top + rows) of the output, its full width. `difference` holds
// the same rows of the caption fills that invert the video under them
// (absent when there are none): the render blends `pixels`, then applies
// those fills by difference.
export interface OverlayPicture {
  top: number;
  rows: number;
  pixels: Uint8Array;
  difference?: Uint8Array;
}

// Whether row `y` of RGBA rows `width` pixels wide has any alpha.
const rowDrawn = (data: Uint8ClampedArray | null, width: number, y: number) => {
  if (!data) return false;
  for (let i = y * width * 4 + 3, end = (y + 1) * width * 4; i < end; i += 4) if (data[i] !== 0) return true;
  return false;
};

// Draws the overlay of a render at a time with the same caption and
// branding drawing as the preview. Captions alone are drawn into the even
// band of rows they cover, not over the whole frame. A canvas holds no
// video to invert, so fills drawn by difference go in a layer of their own.
export class OverlayPainter {
  private canvas: OffscreenCanvas | null = null;
  private ctx: OffscreenCanvasRenderingContext2D | null = null;
  private measureCtx: OffscreenCanvasRenderingContext2D | null = null;
  private readonly branded: boolean;

  constructor(
    private readonly out: { width: number; height: number },
    private readonly frame: Pick<FrameContext, "captions" | "branding">,
  ) {
    this.branded = brandingActive(frame.branding);
  }

  // Whether anything is ever drawn over the video.
  // Empties the painter's canvases once the render is done with them.
  dispose(): void {
    releaseCaptionLayers();
    releaseCanvas(this.canvas);
    releaseCanvas(this.measureCtx?.canvas);
    this.canvas = null;
    this.ctx = null;
    this.measureCtx = null;
  }

  get active(): boolean {
    return this.branded || !!this.frame.captions?.settings.enabled;
  }

  // The branding never changes during a render, so the caption picture's
  // own key names the whole overlay.
  stillKey(time: number): string | null {
    const c = this.frame.captions;
    return c ? captionStillKey(time, c) : "";
  }

  paint(time: number): OverlayPicture | null {
    const { out, frame } = this;
    const captions = frame.captions?.settings.enabled ? frame.captions : null;
    if (!this.branded && (!captions || captionStillKey(time, captions) === "")) return null;
    let top = 0;
    let rows = out.height;
    if (captions && !this.branded) {
      const band = captionBand(this.measure(), out, time, captions);
      if (band) {
        top = Math.min(out.height - 2, Math.max(0, Math.floor(band.y / 2) * 2));
        rows = Math.max(2, Math.min(out.height - top, Math.ceil((band.y + band.height - top) / 2) * 2));
      }
    }
    if (!this.canvas || this.canvas.width !== out.width || this.canvas.height !== rows) {
      this.canvas = new OffscreenCanvas(out.width, rows);
      this.ctx = this.canvas.getContext("2d", { willReadFrequently: true });
      if (!this.ctx) throw new Error("Could not create 2D canvas for frame effect.");
    }
    const difference = captions !== null && captionsUseDifference(captions);
    const data = this.draw(rows, top, (ctx) => {
      if (captions) drawCaptionsAt(ctx, out, time, captions, difference ? "plain" : "whole");
      if (this.branded) drawBranding(ctx, out.width, out.height, frame.branding!);
    });
    const fills =
      captions && difference
        ? this.draw(rows, top, (ctx) => drawCaptionsAt(ctx, out, time, captions, "difference"))
        : null;
    // Only the even rows that hold pixels go: a band of unknown rows is the
    // whole frame, and two layers of it would be twice the frame.
    const W = out.width;
    const drawn = (y: number) => rowDrawn(data, W, y) || rowDrawn(fills, W, y);
    let first = 0;
    while (first < rows && !drawn(first)) first++;
    if (first === rows) return null;
    let last = rows - 1;
    while (!drawn(last)) last--;
    // The band's top and height are even, so these rows stay inside it.
    const start = Math.floor(first / 2) * 2;
    const end = Math.min(rows, start + Math.ceil((last + 1 - start) / 2) * 2);
    const bytes = (d: Uint8ClampedArray) =>
      new Uint8Array(d.buffer, d.byteOffset + start * W * 4, (end - start) * W * 4);
    let fillsDrawn = false;
    for (let y = start; fills && y < end && !fillsDrawn; y++) fillsDrawn = rowDrawn(fills, W, y);
    return {
      top: top + start,
      rows: end - start,
      pixels: bytes(data),
      ...(fills && fillsDrawn ? { difference: bytes(fills) } : {}),
    };
  }

  // The RGBA of `rows` rows from `top` of what `paint` draws on a clear canvas.
  private draw(rows: number, top: number, paint: (ctx: OffscreenCanvasRenderingContext2D) => void): Uint8ClampedArray {
    const ctx = this.ctx!;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    ctx.filter = "none";
    ctx.clearRect(0, 0, this.out.width, rows);
    ctx.save();
    ctx.translate(0, -top);
    paint(ctx);
    ctx.restore();
    return ctx.getImageData(0, 0, this.out.width, rows).data;
  }

  private measure(): OffscreenCanvasRenderingContext2D {
    if (!this.measureCtx) {
      this.measureCtx = new OffscreenCanvas(1, 1).getContext("2d");
      if (!this.measureCtx) throw new Error("Could not create 2D canvas for frame effect.");
    }
    return this.measureCtx;
  }
}

// ---- Composition ----

export interface FrameContext {
  formatId: string;
  analysis?: RenderSchema | null;
  disabledCollageRegions?: ReadonlySet<string>;
  captions?: CaptionFrameContext | null;
  branding?: BrandingState | null;
}

// ---- Preview of one format ----

// The output size (after the resolution cap) scaled to `height`.
export function previewCanvasSize(
  out: { width: number; height: number },
  height: number,
): { width: number; height: number } {
  return { width: Math.max(1, Math.round((out.width * height) / out.height)), height: Math.max(1, Math.round(height)) };
}
