// Canvas drawing helpers shared by the captions and the publish map.

export type Ctx2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

// A rounded rectangle path (corner radius at most half a side).
export function roundRect(ctx: Ctx2D, x: number, y: number, w: number, h: number, r: number): void {
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + rr, y);
  ctx.arcTo(x + w, y, x + w, y + h, rr);
  ctx.arcTo(x + w, y + h, x, y + h, rr);
  ctx.arcTo(x, y + h, x, y, rr);
  ctx.arcTo(x, y, x + w, y, rr);
  ctx.closePath();
}

// Lets go of a canvas's pixels at once. The web view frees them only when
// it collects the canvas, which it may leave for long after the canvas is
// gone from the page, so a view that made large canvases empties them when
// it goes.
export function releaseCanvas(canvas: { width: number; height: number } | null | undefined): void {
  if (!canvas) return;
  canvas.width = 0;
  canvas.height = 0;
}
