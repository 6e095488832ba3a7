// Drawing the map's nodes on a 2D canvas, in graph units at zoom k.
import { releaseCanvas, roundRect } from "../../shared/drawing";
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

const cuts = new Map<string, string>();

// The text as drawn within `limit` in the context's current font; the
// answers are kept, since a frame draws the same labels again.
export function cutText(ctx: CanvasRenderingContext2D, text: string, limit: number): string {
  const key = `${ctx.font}\u0000${limit}\u0000${text}`;
  const known = cuts.get(key);
  if (known !== undefined) return known;
  let cut = text;
  if (ctx.measureText(text).width > limit) {
    let t = text;
    while (t.length > 0 && ctx.measureText(t + "…").width > limit) t = t.slice(0, -1);
    cut = t + "…";
  }
  if (cuts.size > 4000) cuts.clear();
  cuts.set(key, cut);
  return cut;
}

// Labels keep their size on screen when zoomed out (the font grows in graph
// units), and so do their width limits: the limit grows with the font.
const labelFont = (k: number) => Math.max(9, 11 / k);
const labelLimit = (limit: number, k: number) => limit * Math.max(1, labelFont(k) / 11);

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
  ctx.font = `600 ${labelFont(k)}px sans-serif`;
  ctx.textBaseline = "top";
  ctx.fillText(cutText(ctx, n.label, labelLimit(64, k)), n.x, n.y + 18);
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
  ctx.font = `600 ${labelFont(k)}px sans-serif`;
  ctx.fillText(cutText(ctx, n.label, labelLimit(w + 10, k)), n.x, top + h + 5);
}

const logoKeys = (n: GraphNode): string[] =>
  n.badgePlatforms?.length ? n.badgePlatforms : n.platform ? [n.platform] : [];

// An export's logos, clipped to its circle, centred on (0, 0).
function drawLogos(ctx: CanvasRenderingContext2D, keys: string[], loaded: HTMLImageElement[]) {
  if (keys.length === 1 && loaded.length === 1) {
    ctx.save();
    ctx.beginPath();
    ctx.arc(0, 0, 16, 0, Math.PI * 2);
    ctx.clip();
    drawFitted(ctx, loaded[0], 0, 0, 32);
    ctx.restore();
  } else if (loaded.length > 0) {
    const count = loaded.length;
    const g = Math.min(18 * 1.05, (18 * 1.6) / count);
    const total = count * g - (count - 1) * g * 0.25;
    ctx.save();
    ctx.beginPath();
    ctx.arc(0, 0, 17, 0, Math.PI * 2);
    ctx.clip();
    let x = -total / 2;
    for (const img of loaded) {
      drawFitted(ctx, img, x + g / 2, 0, g);
      x += 0.75 * g;
    }
    ctx.restore();
  }
}

// The logos of one set of platforms drawn once at the size they take on
// screen; a frame then places them with one image copy per export. Sizes go
// in steps of about a tenth, so a zoom draws a few sprites, not one a frame;
// the kept sprites are bounded by their pixels, and one put out of the cache
// or left behind by the map is emptied at once (the web view would keep its
// pixels until it collects the canvas).
const sprites = new Map<string, HTMLCanvasElement | null>();
let spriteBytes = 0;
export const SPRITE_CACHE_BYTES = 16 << 20;

export const spritePixels = (pixels: number): number =>
  pixels <= 16 ? Math.max(2, Math.ceil(pixels)) : Math.ceil(2 ** (Math.ceil(Math.log2(pixels) * 8 - 1e-9) / 8));

const bytesOf = (c: HTMLCanvasElement | null | undefined) => (c ? c.width * c.height * 4 : 0);

function dropSprite(id: string): void {
  const sprite = sprites.get(id);
  spriteBytes -= bytesOf(sprite);
  releaseCanvas(sprite);
  sprites.delete(id);
}

// Empties every kept sprite (the map is going).
export function releaseSprites(): void {
  for (const id of [...sprites.keys()]) dropSprite(id);
  spriteBytes = 0;
}

function logoSprite(n: GraphNode, size: number): HTMLCanvasElement | null {
  const keys = logoKeys(n);
  if (!keys.length) return null;
  const loaded: HTMLImageElement[] = [];
  const names: string[] = [];
  keys.forEach((key) => {
    const img = logoImage(key);
    if (img) {
      loaded.push(img);
      names.push(key);
    }
  });
  const pixels = spritePixels(size);
  const id = `${keys.length}:${names.join(",")}@${pixels}`;
  const known = sprites.get(id);
  if (known !== undefined) {
    // The most recently used last, so the oldest go first.
    sprites.delete(id);
    sprites.set(id, known);
    return known;
  }
  let sprite: HTMLCanvasElement | null = null;
  if (loaded.length && typeof document !== "undefined") {
    sprite = document.createElement("canvas");
    sprite.width = sprite.height = pixels;
    // In memory, as the map it is copied onto.
    const sctx = sprite.getContext("2d", { willReadFrequently: true });
    if (sctx) {
      sctx.scale(pixels / 36, pixels / 36);
      sctx.translate(18, 18);
      drawLogos(sctx, keys, loaded);
    } else {
      releaseCanvas(sprite);
      sprite = null;
    }
  }
  const bytes = bytesOf(sprite);
  for (const old of sprites.keys()) {
    if (spriteBytes + bytes <= SPRITE_CACHE_BYTES && sprites.size < 64) break;
    dropSprite(old);
  }
  sprites.set(id, sprite);
  spriteBytes += bytes;
  return sprite;
}

// Exports in batches: all circles in one path, the logos as copies of their
// sprites, the status dots in one path per colour. `pixelRatio` is the
// canvas's device pixels per CSS pixel.
export function drawExports(
  ctx: CanvasRenderingContext2D,
  list: readonly GraphNode[],
  k: number,
  selectedId: string | null,
  t: DrawTheme,
  pixelRatio = 1,
) {
  if (!list.length) return;
  const tau = Math.PI * 2;
  ctx.beginPath();
  for (const n of list) {
    ctx.moveTo(n.x + 18, n.y);
    ctx.arc(n.x, n.y, 18, 0, tau);
  }
  ctx.fillStyle = t.card;
  ctx.fill();
  ctx.lineWidth = 1.2 / k;
  ctx.strokeStyle = t.border;
  ctx.stroke();
  const selected = selectedId ? list.find((n) => n.id === selectedId) : undefined;
  if (selected) {
    ctx.beginPath();
    ctx.arc(selected.x, selected.y, 18, 0, tau);
    ctx.lineWidth = 2.5 / k;
    ctx.strokeStyle = SELECTED;
    ctx.stroke();
  }
  const pixels = Math.max(2, Math.ceil(36 * k * pixelRatio));
  for (const n of list) {
    const sprite = logoSprite(n, pixels);
    if (sprite) ctx.drawImage(sprite, n.x - 18, n.y - 18, 36, 36);
  }
  const off = 18 - 4 / k;
  const r = 5 / k;
  // The dots go through the context's own path, one colour at a time: a
  // path object a frame would hold its thousands of arcs outside the
  // script's heap until the web view collects it.
  const dot = (n: GraphNode) => {
    ctx.moveTo(n.x + off + r, n.y + off);
    ctx.arc(n.x + off, n.y + off, r, 0, tau);
  };
  const colours = new Set<string>();
  for (const n of list) colours.add(STATUS_COLOURS[n.exportStatus ?? "manual"]);
  for (const colour of colours) {
    ctx.beginPath();
    for (const n of list) if (STATUS_COLOURS[n.exportStatus ?? "manual"] === colour) dot(n);
    ctx.fillStyle = colour;
    ctx.fill();
  }
  ctx.beginPath();
  for (const n of list) dot(n);
  ctx.lineWidth = 1.5 / k;
  ctx.strokeStyle = t.card;
  ctx.stroke();
}
