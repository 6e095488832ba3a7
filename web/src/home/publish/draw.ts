// Drawing the map's nodes on a 2D canvas, in graph units at zoom k.
import { logoImage } from "./logos";
import type { GraphNode } from "./model";
import { STATUS_COLOURS } from "./model";

export interface DrawTheme {
  border: string;
  elevated: string;
  card: string;
  text: string;
}

export const SELECTED = "#3b82f6";

export function cutText(ctx: CanvasRenderingContext2D, text: string, limit: number): string {
  if (ctx.measureText(text).width <= limit) return text;
  let t = text;
  while (t.length > 0 && ctx.measureText(t + "…").width > limit) t = t.slice(0, -1);
  return t + "…";
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean).slice(0, 2);
  const s = words.map((w) => w[0]!.toUpperCase()).join("");
  return s || "?";
}

export const blockHeight = (boxH: number) => boxH + 5 + 11 + 2;

export function hitRadius(node: GraphNode): number {
  if (node.type === "owner") return 36;
  if (node.type === "export") return 22;
  const w = node.thumbWidth ?? 84;
  const h = node.thumbHeight ?? 47;
  return Math.max(w, blockHeight(h)) / 2 + 4;
}

export function hits(node: GraphNode, x: number, y: number): boolean {
  const r = hitRadius(node);
  if (node.type === "project") return Math.abs(x - node.x) <= r && Math.abs(y - node.y) <= r;
  return Math.hypot(x - node.x, y - node.y) <= r;
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  const rr = Math.min(r, w / 2, h / 2);
  ctx.beginPath();
  ctx.moveTo(x + rr, y);
  ctx.arcTo(x + w, y, x + w, y + h, rr);
  ctx.arcTo(x + w, y + h, x, y + h, rr);
  ctx.arcTo(x, y + h, x, y, rr);
  ctx.arcTo(x, y, x + w, y, rr);
  ctx.closePath();
}

function drawFitted(ctx: CanvasRenderingContext2D, img: HTMLImageElement, cx: number, cy: number, box: number) {
  const s = box / Math.max(img.naturalWidth, img.naturalHeight);
  const w = img.naturalWidth * s;
  const h = img.naturalHeight * s;
  ctx.drawImage(img, cx - w / 2, cy - h / 2, w, h);
}

export function drawOwner(ctx: CanvasRenderingContext2D, n: GraphNode, k: number, selected: boolean, t: DrawTheme) {
  const cy = n.y - 8;
  ctx.beginPath();
  ctx.arc(n.x, cy, 24, 0, Math.PI * 2);
  ctx.fillStyle = t.elevated;
  ctx.fill();
  ctx.lineWidth = selected ? 2.5 / k : 1.4 / k;
  ctx.strokeStyle = selected ? SELECTED : t.border;
  ctx.stroke();
  ctx.fillStyle = t.text;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = `bold ${Math.max(10, 13 / k)}px sans-serif`;
  ctx.fillText(initials(n.label), n.x, cy);
  ctx.font = `600 ${Math.max(9, 11 / k)}px sans-serif`;
  ctx.textBaseline = "top";
  ctx.fillText(cutText(ctx, n.label, 64), n.x, n.y + 18);
}

export function drawProject(
  ctx: CanvasRenderingContext2D,
  n: GraphNode,
  k: number,
  selected: boolean,
  t: DrawTheme,
  thumb?: HTMLCanvasElement,
) {
  const w = thumb?.width ?? n.thumbWidth ?? 84;
  const h = thumb?.height ?? n.thumbHeight ?? 47;
  const top = n.y - blockHeight(h) / 2;
  const left = n.x - w / 2;
  roundRect(ctx, left, top, w, h, 8);
  ctx.fillStyle = t.elevated;
  ctx.fill();
  ctx.lineWidth = selected ? 2.5 / k : 1.2 / k;
  ctx.strokeStyle = selected ? SELECTED : t.border;
  ctx.stroke();
  if (thumb) {
    ctx.save();
    roundRect(ctx, left, top, w, h, 8);
    ctx.clip();
    ctx.drawImage(thumb, left, top, w, h);
    ctx.restore();
    roundRect(ctx, left, top, w, h, 8);
    ctx.lineWidth = 1 / k;
    ctx.stroke();
  }
  ctx.fillStyle = t.text;
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  ctx.font = `600 ${Math.max(9, 11 / k)}px sans-serif`;
  ctx.fillText(cutText(ctx, n.label, w + 10), n.x, top + h + 5);
}

export function drawExport(ctx: CanvasRenderingContext2D, n: GraphNode, k: number, selected: boolean, t: DrawTheme) {
  ctx.beginPath();
  ctx.arc(n.x, n.y, 18, 0, Math.PI * 2);
  ctx.fillStyle = t.card;
  ctx.fill();
  ctx.lineWidth = selected ? 2.5 / k : 1.2 / k;
  ctx.strokeStyle = selected ? SELECTED : t.border;
  ctx.stroke();
  const keys = n.badgePlatforms?.length ? n.badgePlatforms : n.platform ? [n.platform] : [];
  const loaded = keys.map(logoImage).filter((i): i is HTMLImageElement => !!i);
  if (keys.length === 1 && loaded.length === 1) {
    ctx.save();
    ctx.beginPath();
    ctx.arc(n.x, n.y, 16, 0, Math.PI * 2);
    ctx.clip();
    drawFitted(ctx, loaded[0], n.x, n.y, 32);
    ctx.restore();
  } else if (loaded.length > 0) {
    const count = loaded.length;
    const g = Math.min(18 * 1.05, (18 * 1.6) / count);
    const total = count * g - (count - 1) * g * 0.25;
    ctx.save();
    ctx.beginPath();
    ctx.arc(n.x, n.y, 17, 0, Math.PI * 2);
    ctx.clip();
    let x = n.x - total / 2;
    for (const img of loaded) {
      drawFitted(ctx, img, x + g / 2, n.y, g);
      x += 0.75 * g;
    }
    ctx.restore();
  }
  ctx.beginPath();
  ctx.arc(n.x + 18 - 4 / k, n.y + 18 - 4 / k, 5 / k, 0, Math.PI * 2);
  ctx.fillStyle = STATUS_COLOURS[n.exportStatus ?? "manual"];
  ctx.fill();
  ctx.lineWidth = 1.5 / k;
  ctx.strokeStyle = t.card;
  ctx.stroke();
}
