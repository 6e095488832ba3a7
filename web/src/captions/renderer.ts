// Burned-in captions on a 2D canvas: the group on screen at a clip time drawn
// with its preset's layout, plate, active-word effect and entrance.
import { type Segment, sourceTimeToClip } from "../timeline/clipTime";
import { type CaptionPreset, captionCanvasFont, captionPreset } from "./presets";
import type { CaptionGroup, TimedWord } from "./words";
import { type Ctx2D, releaseCanvas, roundRect } from "../shared/drawing";

// The context the captions draw on, as the render takes it from here.
export type { Ctx2D };

export interface CaptionSettings {
  enabled: boolean;
  presetId: string;
  position: "top" | "center" | "bottom";
  size: "extra-small" | "small" | "medium" | "large";
  wordsPerGroup: number;
}

// What one drawing of the captions paints: "whole" everything, the fills of
// presets with `differenceBlend` by the canvas's difference composite over
// what is beneath (the preview, which draws over the video); "plain"
// everything but those fills; "difference" those fills alone, drawn plainly,
// for a render that applies them by difference to the video itself.
export type CaptionPass = "whole" | "plain" | "difference";

export interface CaptionFrameContext {
  settings: CaptionSettings;
  groups: readonly CaptionGroup[];
  segments?: readonly Segment[];
}

const POSITION_ANCHOR = { top: 0.22, center: 0.5, bottom: 0.78 } as const;
const SIZE_FACTOR = { "extra-small": 0.55, small: 0.8, medium: 1, large: 1.24 } as const;

const easeOutCubic = (p: number) => 1 - (1 - p) ** 3;
const easeOutBack = (x: number) => 1 + 2.70158 * (x - 1) ** 3 + 1.70158 * (x - 1) ** 2;
const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);
const progress = (elapsed: number, duration: number) => (duration > 0 ? clamp01(elapsed / duration) : 1);

function fontOf(
  p: CaptionPreset,
  px: number,
  family = p.fontFamily,
  weight = p.fontWeight,
  style: string = p.fontStyle,
): string {
  return captionCanvasFont(family, weight, style, px);
}

function setFont(ctx: Ctx2D, p: CaptionPreset, px: number, family?: string, weight?: number, style?: string): void {
  ctx.font = fontOf(p, px, family, weight, style);
  if ("letterSpacing" in ctx) (ctx as { letterSpacing: string }).letterSpacing = `${p.letterSpacingEm}em`;
}

const displayText = (p: CaptionPreset, text: string) => (p.uppercase ? text.toLocaleUpperCase() : text);

const letterCount = (text: string) => (text.match(/[\p{L}\p{N}]/gu) ?? []).length;

function longestWordIndex(words: readonly TimedWord[]): number {
  let best = 0;
  words.forEach((w, i) => {
    if (letterCount(w.text) > letterCount(words[best].text)) best = i;
  });
  return best;
}

function bleedOf(p: CaptionPreset): number {
  return Math.max(
    p.outlineWidthEm + p.shadowBlurEm + Math.abs(p.shadowOffsetXEm),
    p.plateStyle === "group" ? p.platePaddingXEm : 0,
    p.activeEffect === "gradient-pill" ? p.activePaddingXEm : 0,
  );
}

export interface LayoutWord {
  index: number;
  text: string;
  x: number;
  width: number;
}

export interface PhraseLayout {
  fontPx: number;
  lineHeight: number;
  lines: { baseline: number; width: number; words: LayoutWord[] }[];
  top: number;
  bottom: number;
  maxLineWidth: number;
}

const layoutCache = new WeakMap<readonly TimedWord[], Map<string, PhraseLayout>>();

// While the page is loading a face, text is measured and drawn in a fallback
// face: nothing measured or painted then is kept for later frames.
const fontsSettled = () => globalThis.document?.fonts?.status !== "loading";

function presetKey(p: CaptionPreset, W: number, H: number, texts: string[]): string {
  return [
    p.fontFamily,
    p.fontWeight,
    p.fontStyle,
    p.fontSizeRatio,
    p.letterSpacingEm,
    p.wordGapEm,
    p.uppercase,
    p.lineHeightRatio,
    p.anchorY,
    p.maxWidthRatio,
    bleedOf(p),
    p.activeScale,
    p.entranceScaleFrom,
    p.groupScaleTo ?? 1,
    W,
    H,
    texts.join("\u0001"),
  ].join("|");
}

export function phraseLayout(
  ctx: Ctx2D,
  words: readonly TimedWord[],
  p: CaptionPreset,
  W: number,
  H: number,
): PhraseLayout {
  const texts = words.map((w) => displayText(p, w.text));
  const key = presetKey(p, W, H, texts);
  let perWords = layoutCache.get(words);
  const hit = perWords?.get(key);
  if (hit) return hit;
  const groupScale = Math.max(1, p.groupScaleTo ?? 1);
  const bleed = bleedOf(p);
  let px = Math.max(12, Math.round(H * p.fontSizeRatio));
  setFont(ctx, p, px);
  let widths = texts.map((t) => ctx.measureText(t).width);
  const limit = (W * p.maxWidthRatio) / groupScale;
  const painted = Math.max(0, ...widths) * Math.max(1, p.activeScale, p.entranceScaleFrom) + 2 * px * bleed;
  if (painted > limit) {
    px = Math.max(1, Math.floor((px * limit) / painted));
    setFont(ctx, p, px);
    widths = texts.map((t) => ctx.measureText(t).width);
  }
  const lineWidth = Math.max(1, limit - 2 * px * bleed);
  const gap = p.wordGapEm * px;
  const lines: { words: LayoutWord[]; width: number }[] = [];
  let current: LayoutWord[] = [];
  let width = 0;
  texts.forEach((text, index) => {
    const w = widths[index];
    if (current.length && width + gap + w > lineWidth) {
      lines.push({ words: current, width });
      current = [];
      width = 0;
    }
    current.push({ index, text, x: current.length ? width + gap : 0, width: w });
    width = current.length > 1 ? width + gap + w : w;
  });
  if (current.length) lines.push({ words: current, width });
  const lineHeight = px * p.lineHeightRatio;
  const top = H * p.anchorY - (lines.length * lineHeight) / 2;
  const out: PhraseLayout = {
    fontPx: px,
    lineHeight,
    top,
    bottom: top + lines.length * lineHeight,
    maxLineWidth: Math.max(0, ...lines.map((l) => l.width)),
    lines: lines.map((l, k) => {
      const left = (W - l.width) / 2;
      return {
        baseline: top + px + k * lineHeight,
        width: l.width,
        words: l.words.map((w) => ({ ...w, x: left + w.x })),
      };
    }),
  };
  if (!fontsSettled()) return out;
  if (!perWords) {
    perWords = new Map();
    layoutCache.set(words, perWords);
  }
  perWords.set(key, out);
  return out;
}

interface WordStyle {
  fill: string;
  alpha: number;
  blurEm: number;
  offsetEm: number;
  rotationDeg: number;
  scale: number;
  outlineWidthEm: number;
  shadow: boolean;
  glow?: string;
  difference?: boolean;
}

function drawWord(
  ctx: Ctx2D,
  p: CaptionPreset,
  text: string,
  x: number,
  width: number,
  baseline: number,
  px: number,
  s: WordStyle,
  pass: CaptionPass = "whole",
): void {
  if (s.alpha <= 0) return;
  ctx.save();
  ctx.globalAlpha *= s.alpha;
  if (s.blurEm > 0 && "filter" in ctx) ctx.filter = `blur(${px * s.blurEm}px)`;
  const cx = x + width / 2;
  const cy = baseline - 0.42 * px;
  ctx.translate(cx, cy + s.offsetEm * px);
  if (s.rotationDeg) ctx.rotate((s.rotationDeg * Math.PI) / 180);
  if (s.scale !== 1) ctx.scale(s.scale, s.scale);
  ctx.translate(-cx, -cy);
  // The outline and shadow are in the plain pass; in the difference pass they
  // take the fills of the words drawn before this one out of the layer, as
  // they cover them on the canvas.
  if (pass === "difference") ctx.globalCompositeOperation = "destination-out";
  if (s.glow) {
    ctx.shadowColor = s.glow;
    ctx.shadowBlur = 0.28 * px;
    ctx.shadowOffsetX = 0;
    ctx.shadowOffsetY = 0;
  } else if (s.shadow && p.shadowColor !== "transparent") {
    ctx.shadowColor = p.shadowColor;
    ctx.shadowBlur = px * p.shadowBlurEm;
    ctx.shadowOffsetX = px * p.shadowOffsetXEm;
    ctx.shadowOffsetY = px * p.shadowOffsetYEm;
  }
  if (s.outlineWidthEm > 0 && p.outlineColor !== "transparent") {
    ctx.lineWidth = Math.max(1, 2 * px * s.outlineWidthEm);
    ctx.strokeStyle = p.outlineColor;
    ctx.strokeText(text, x, baseline);
  }
  ctx.shadowColor = "transparent";
  ctx.shadowBlur = 0;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 0;
  // The plain pass leaves the difference fills to the difference pass, which
  // draws them as they are, for the render to apply, and no other fill.
  if ((pass === "plain" && s.difference) || (pass === "difference" && !s.difference)) {
    ctx.restore();
    return;
  }
  if (pass === "difference") ctx.globalCompositeOperation = "source-over";
  else if (s.difference) ctx.globalCompositeOperation = "difference";
  ctx.fillStyle = s.fill;
  ctx.fillText(text, x, baseline);
  ctx.restore();
}

function activeFactor(p: CaptionPreset, w: TimedWord, isActive: boolean, t: number): number {
  if (p.activeTransitionSec <= 0) return isActive ? 1 : 0;
  if (isActive) return easeOutCubic(progress(t - w.start, p.activeTransitionSec));
  if (t >= w.end && t < w.end + p.activeTransitionSec)
    return 1 - easeOutCubic(progress(t - w.end, p.activeTransitionSec));
  return 0;
}

function prepareText(ctx: Ctx2D): void {
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
  ctx.lineJoin = "round";
  ctx.miterLimit = 2;
}

interface Layer {
  canvas: OffscreenCanvas;
  y: number;
}

const LAYER_LIMIT = 6;
const layers: { words: readonly TimedWord[]; key: string; layer: Layer }[] = [];

// Empties the kept layers (the preview or the render that drew them is
// done): a canvas let go of keeps its pixels until the web view collects it.
export function releaseCaptionLayers(): void {
  for (const l of layers.splice(0)) releaseCanvas(l.layer.canvas);
}

// The painted resting words of a group, kept for the last few groups drawn.
function cachedLayer(
  words: readonly TimedWord[],
  key: string,
  W: number,
  H: number,
  layout: PhraseLayout,
  paint: (ctx: OffscreenCanvasRenderingContext2D) => void,
): Layer | null {
  if (typeof OffscreenCanvas === "undefined") return null;
  const hit = layers.findIndex((l) => l.words === words && l.key === key);
  if (hit >= 0) {
    const [entry] = layers.splice(hit, 1);
    layers.unshift(entry);
    return entry.layer;
  }
  const margin = 2 * layout.fontPx;
  const y = Math.max(0, Math.floor(layout.top - margin));
  const height = Math.max(1, Math.min(H, Math.ceil(layout.bottom + margin)) - y);
  const canvas = new OffscreenCanvas(W, height);
  // Kept in memory: frames are composed on canvases in memory, and drawing
  // a layer held by the graphics card there reads it back every time.
  const lctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!lctx) return null;
  lctx.translate(0, -y);
  paint(lctx);
  if (!fontsSettled()) return { canvas, y };
  layers.unshift({ words, key, layer: { canvas, y } });
  if (layers.length > LAYER_LIMIT) releaseCanvas(layers.pop()?.layer.canvas);
  return layers[0].layer;
}

function drawPhrase(
  ctx: Ctx2D,
  group: CaptionGroup,
  active: number,
  t: number,
  W: number,
  H: number,
  p: CaptionPreset,
): void {
  const layout = phraseLayout(ctx, group.words, p, W, H);
  const px = layout.fontPx;
  ctx.save();
  prepareText(ctx);
  setFont(ctx, p, px);
  if (p.entrance === "page-fade" || p.entrance === "group-fade")
    ctx.globalAlpha = easeOutCubic(progress(t - group.start, p.entranceDurationSec));
  const scaleTo = p.groupScaleTo ?? 1;
  if (scaleTo !== 1) {
    const g = 1 + (scaleTo - 1) * progress(t - group.start, group.end - group.start);
    ctx.translate(W / 2, H * p.anchorY);
    ctx.scale(g, g);
    ctx.translate(-W / 2, -H * p.anchorY);
  }
  if (p.plateStyle === "group") {
    const w = layout.maxLineWidth + 2 * px * p.platePaddingXEm;
    const h = layout.bottom - layout.top + 2 * px * p.platePaddingYEm;
    ctx.save();
    ctx.globalAlpha *= p.plateOpacity;
    ctx.fillStyle = p.plateColor;
    roundRect(ctx, (W - w) / 2, layout.top - px * p.platePaddingYEm, w, h, px * p.plateRadiusEm);
    ctx.fill();
    ctx.restore();
  }
  const activeIndex = p.activeEffect === "longest-color" ? longestWordIndex(group.words) : active;
  const placed = layout.lines.flatMap((l) => l.words.map((w) => ({ ...w, baseline: l.baseline })));
  if (p.activeEffect === "gradient-pill" && p.activeGradient) {
    for (const w of placed) {
      const f = activeFactor(p, group.words[w.index], w.index === activeIndex, t);
      if (f <= 0) continue;
      const x = w.x - px * p.activePaddingXEm;
      const y = w.baseline - 0.91 * px - px * p.activePaddingYEm;
      const h = 1.08 * px + 2 * px * p.activePaddingYEm;
      const grad = ctx.createLinearGradient(0, y, 0, y + h);
      grad.addColorStop(0, p.activeGradient.from);
      grad.addColorStop(1, p.activeGradient.to);
      ctx.save();
      ctx.globalAlpha *= f;
      ctx.fillStyle = grad;
      roundRect(ctx, x, y, w.width + 2 * px * p.activePaddingXEm, h, px * p.activeRadiusEm);
      ctx.fill();
      ctx.restore();
    }
  }
  const order =
    p.renderer === "karaoke"
      ? placed
      : [...placed.filter((w) => w.index !== activeIndex), ...placed.filter((w) => w.index === activeIndex)];
  const wordEntrance = p.entrance === "word-blur" || p.entrance === "word-scale" || p.entrance === "word-rise";
  const liveActive =
    p.activeEffect === "pop" ||
    p.activeEffect === "bravok-pop" ||
    p.activeEffect === "hustle" ||
    p.activeEffect === "glow";
  const dimInactive = p.activeEffect === "pop" && active >= 0;
  const restingStyle = (w: (typeof placed)[number]): WordStyle => ({
    fill: p.textColor,
    alpha: dimInactive && w.index !== activeIndex ? (p.inactiveOpacity ?? 1) : 1,
    blurEm: 0,
    offsetEm: 0,
    rotationDeg: 0,
    scale: 1,
    outlineWidthEm: p.outlineWidthEm,
    shadow: true,
  });
  // Words in their resting style are painted once into a cached layer; only
  // entering words, the active word and the highlights are painted per frame.
  const resting = (w: (typeof placed)[number]) => {
    if (liveActive && w.index === activeIndex) return false;
    return !wordEntrance || t - group.words[w.index].start >= p.entranceDurationSec;
  };
  const staticWords = order.filter(resting);
  const live = order.filter((w) => !resting(w));
  if (staticWords.length) {
    const key = `${p.id}|${px}|${W}x${H}|${staticWords.map((w) => w.index).join(",")}|${dimInactive ? activeIndex : -1}`;
    const layer = cachedLayer(group.words, key, W, H, layout, (lctx) => {
      prepareText(lctx);
      setFont(lctx, p, px);
      for (const w of staticWords) drawWord(lctx, p, w.text, w.x, w.width, w.baseline, px, restingStyle(w));
    });
    if (layer) ctx.drawImage(layer.canvas, 0, layer.y);
    else for (const w of staticWords) drawWord(ctx, p, w.text, w.x, w.width, w.baseline, px, restingStyle(w));
  }
  for (const w of live) {
    const word = group.words[w.index];
    const isActive = w.index === activeIndex;
    const style = restingStyle(w);
    if (wordEntrance) {
      const e = easeOutCubic(progress(t - word.start, p.entranceDurationSec));
      style.alpha *= e;
      style.scale = p.entranceScaleFrom + (1 - p.entranceScaleFrom) * e;
      if (p.entrance === "word-blur") style.blurEm = p.entranceBlurEm * (1 - e);
      if (p.entrance === "word-rise") style.offsetEm = 0.32 * (1 - e);
    }
    if (isActive && liveActive) {
      const k = progress(t - word.start, p.activeTransitionSec);
      if (p.activeEffect === "pop" || p.activeEffect === "bravok-pop") {
        const b = easeOutBack(k);
        style.fill = p.activeTextColor;
        style.scale *= 1 + (p.activeScale - 1) * b;
        if (p.activeEffect === "bravok-pop") style.rotationDeg = p.activeRotationDeg * b;
      } else if (p.activeEffect === "hustle") {
        style.fill = p.activeTextColor;
        style.outlineWidthEm = p.activeOutlineWidthEm ?? p.outlineWidthEm;
      } else {
        style.fill = p.activeTextColor;
        style.glow = p.activeColor;
      }
    }
    drawWord(ctx, p, w.text, w.x, w.width, w.baseline, px, style);
  }
  // Highlights over the words: the karaoke sweep and the active colour.
  for (const w of order) {
    const word = group.words[w.index];
    let alpha = 1;
    if (wordEntrance) alpha = easeOutCubic(progress(t - word.start, p.entranceDurationSec));
    if (alpha <= 0) continue;
    if (p.renderer === "karaoke") {
      const prog = word.end > word.start ? clamp01((t - word.start) / (word.end - word.start)) : t >= word.end ? 1 : 0;
      if (prog <= 0) continue;
      ctx.save();
      ctx.beginPath();
      ctx.rect(w.x - 0.05 * px, w.baseline - px, w.width * prog + 0.1 * px, 1.35 * px);
      ctx.clip();
      drawWord(ctx, p, w.text, w.x, w.width, w.baseline, px, {
        ...restingStyle(w),
        alpha,
        fill: p.activeTextColor,
        shadow: false,
      });
      ctx.restore();
    } else if (p.activeEffect === "color" || p.activeEffect === "gradient-pill" || p.activeEffect === "longest-color") {
      const f = activeFactor(p, word, w.index === activeIndex, t);
      if (f > 0)
        drawWord(ctx, p, w.text, w.x, w.width, w.baseline, px, {
          ...restingStyle(w),
          fill: p.activeTextColor,
          alpha: alpha * f,
          outlineWidthEm: 0,
          shadow: false,
        });
    }
  }
  ctx.restore();
}

function drawKinetic(
  ctx: Ctx2D,
  group: CaptionGroup,
  active: number,
  t: number,
  W: number,
  H: number,
  p: CaptionPreset,
  pass: CaptionPass,
): void {
  const texts = group.words.map((w) => displayText(p, w.text));
  const anchor = longestWordIndex(group.words);
  const secondaryFamily = p.secondaryFontFamily ?? p.fontFamily;
  const scaleSide = p.secondaryFontSizeScale ?? 0.52;
  const offsets = [
    [-0.38, -0.62],
    [0.42, -0.48],
    [0, 0.78],
  ];
  const measure = (px: number) => {
    setFont(ctx, p, px);
    const aw = ctx.measureText(texts[anchor]).width;
    setFont(ctx, p, px * scaleSide, secondaryFamily, 700, "normal");
    let lo = -aw / 2;
    let hi = aw / 2;
    const pos: { x: number; dy: number; width: number }[] = [];
    let side = 0;
    texts.forEach((text, i) => {
      if (i === anchor) {
        pos.push({ x: -aw / 2, dy: 0, width: aw });
        return;
      }
      const [ox, oy] = offsets[side % 3];
      const ring = Math.floor(side / 3);
      side++;
      const w = ctx.measureText(text).width;
      const cx = ox * aw;
      pos.push({ x: cx - w / 2, dy: (oy + Math.sign(oy) * 0.5 * ring) * px, width: w });
      lo = Math.min(lo, cx - w / 2);
      hi = Math.max(hi, cx + w / 2);
    });
    return { aw, pos, span: hi - lo };
  };
  let px = Math.max(12, Math.round(H * p.fontSizeRatio));
  let m = measure(px);
  const painted = m.span * Math.max(1, p.activeScale, p.entranceScaleFrom) + 2 * px * bleedOf(p);
  const limit = W * p.maxWidthRatio;
  if (painted > limit) {
    px = Math.max(1, Math.floor((px * limit) / painted));
    m = measure(px);
  }
  const baseline = H * p.anchorY + 0.25 * px;
  ctx.save();
  prepareText(ctx);
  group.words.forEach((word, i) => {
    if (t < word.start) return;
    const e = easeOutCubic(progress(t - word.start, p.entranceDurationSec));
    const isAnchor = i === anchor;
    const size = isAnchor ? px : px * scaleSide;
    if (isAnchor) setFont(ctx, p, px);
    else setFont(ctx, p, size, secondaryFamily, 700, "normal");
    const pos = m.pos[i];
    drawWord(
      ctx,
      p,
      texts[i],
      W / 2 + pos.x,
      pos.width,
      baseline + pos.dy,
      size,
      {
        fill: i === active ? p.activeTextColor : p.textColor,
        alpha: e,
        blurEm: 0,
        offsetEm: 0.28 * (1 - e),
        rotationDeg: 0,
        scale: p.entranceScaleFrom + (1 - p.entranceScaleFrom) * e,
        outlineWidthEm: p.outlineWidthEm,
        shadow: true,
        difference: !!p.differenceBlend,
      },
      pass,
    );
  });
  ctx.restore();
}

function drawPodcast(ctx: Ctx2D, group: CaptionGroup, t: number, W: number, H: number, p: CaptionPreset): void {
  const texts = group.words.map((w) => displayText(p, w.text));
  const split = Math.ceil(texts.length / 2);
  const rows = [texts.slice(0, split), texts.slice(split)].filter((r) => r.length);
  const accents = p.accentColors ?? [];
  const first = group.words[0]?.text.codePointAt(0) ?? 0;
  const accent = accents.length
    ? accents[Math.abs(Math.round(group.start * 1000) + first) % accents.length]
    : p.activeColor;
  let px = Math.max(12, Math.round(H * p.fontSizeRatio));
  const rowWidths = () =>
    rows.map(
      (r) => r.reduce((s, text) => s + ctx.measureText(text).width, 0) + Math.max(0, r.length - 1) * p.wordGapEm * px,
    );
  setFont(ctx, p, px);
  const painted = Math.max(...rowWidths()) * Math.max(1, p.activeScale, p.entranceScaleFrom) + 2 * px * bleedOf(p);
  if (painted > W * p.maxWidthRatio) {
    px = Math.max(1, Math.floor((px * W * p.maxWidthRatio) / painted));
    setFont(ctx, p, px);
  }
  const widths = rowWidths();
  const lineHeight = px * p.lineHeightRatio;
  ctx.save();
  prepareText(ctx);
  let index = 0;
  rows.forEach((row, r) => {
    const baseline =
      H * p.anchorY - 0.18 * lineHeight + r * lineHeight + Math.sin(t * 1.5 * Math.PI + 1.5 * r) * 0.02 * px;
    let x = (W - widths[r]) / 2;
    for (const text of row) {
      const word = group.words[index++];
      const w = ctx.measureText(text).width;
      if (t >= word.start) {
        const b = easeOutBack(progress(t - word.start, p.entranceDurationSec));
        drawWord(ctx, p, text, x, w, baseline, px, {
          fill: r === 0 ? p.textColor : accent,
          alpha: clamp01(b),
          blurEm: 0,
          offsetEm: 0,
          rotationDeg: 0,
          scale: p.entranceScaleFrom + (1 - p.entranceScaleFrom) * b,
          outlineWidthEm: p.outlineWidthEm,
          shadow: true,
        });
      }
      x += w + p.wordGapEm * px;
    }
  });
  ctx.restore();
}

export function groupAt(groups: readonly CaptionGroup[], t: number): { group: CaptionGroup; active: number } | null {
  const group = groups.find((g) => g.start <= t && t < g.end);
  if (!group) return null;
  return { group, active: group.words.findIndex((w) => w.start <= t && t < w.end) };
}

export function drawCaptionGroups(
  ctx: Ctx2D,
  groups: readonly CaptionGroup[],
  clipTime: number,
  W: number,
  H: number,
  presetId: string,
  presetOverride?: Partial<CaptionPreset>,
  pass: CaptionPass = "whole",
): void {
  const hit = groupAt(groups, clipTime);
  if (!hit) return;
  const p = presetOverride ? { ...captionPreset(presetId), ...presetOverride } : captionPreset(presetId);
  if (p.renderer === "one-word" && hit.active < 0) return;
  // Only the kinetic words are filled by difference.
  if (p.renderer === "kinetic") drawKinetic(ctx, hit.group, hit.active, clipTime, W, H, p, pass);
  else if (pass === "difference") return;
  else if (p.renderer === "podcast") drawPodcast(ctx, hit.group, clipTime, W, H, p);
  else drawPhrase(ctx, hit.group, hit.active, clipTime, W, H, p);
}

// What the captions of `frame` look like at source time `time`, as a key:
// two times with the same key draw the same pixels. "" when nothing is drawn;
// null while something moves (an entrance, a highlight easing in or out, a
// karaoke sweep, a group growing) and for the styles that move all the time
// or blend with the video beneath, which are drawn afresh every frame.
export function captionStillKey(time: number, frame: CaptionFrameContext): string | null {
  if (!frame.settings.enabled) return "";
  const t = frame.segments && frame.segments.length ? sourceTimeToClip(frame.segments, time) : Math.max(0, time);
  const hit = groupAt(frame.groups, t);
  if (!hit) return "";
  const p = { ...captionPreset(frame.settings.presetId), ...captionOverride(frame.settings) };
  if (p.renderer === "one-word" && hit.active < 0) return "";
  if (p.renderer === "kinetic" || p.renderer === "podcast" || p.differenceBlend) return null;
  if ((p.groupScaleTo ?? 1) !== 1) return null;
  const { group, active } = hit;
  const values: number[] = [];
  if (p.entrance === "page-fade" || p.entrance === "group-fade")
    values.push(easeOutCubic(progress(t - group.start, p.entranceDurationSec)));
  const wordEntrance = p.entrance === "word-blur" || p.entrance === "word-scale" || p.entrance === "word-rise";
  const activeIndex = p.activeEffect === "longest-color" ? longestWordIndex(group.words) : active;
  const liveActive =
    p.activeEffect === "pop" ||
    p.activeEffect === "bravok-pop" ||
    p.activeEffect === "hustle" ||
    p.activeEffect === "glow";
  group.words.forEach((word, i) => {
    const isActive = i === activeIndex;
    values.push(wordEntrance ? easeOutCubic(progress(t - word.start, p.entranceDurationSec)) : 1);
    values.push(!wordEntrance || t - word.start >= p.entranceDurationSec ? 1 : 0);
    values.push(activeFactor(p, word, isActive, t));
    values.push(isActive && liveActive ? progress(t - word.start, p.activeTransitionSec) : 0);
    if (p.renderer === "karaoke")
      values.push(word.end > word.start ? clamp01((t - word.start) / (word.end - word.start)) : t >= word.end ? 1 : 0);
  });
  if (values.some((v) => v !== 0 && v !== 1)) return null;
  return `${frame.groups.indexOf(group)}|${active}|${values.join("")}`;
}

// The band of rows the captions of `frame` at `time` may paint (with room for
// outlines, shadows and scaled words), or null where it is not known.
export function captionBand(
  ctx: Ctx2D,
  frameSize: { width: number; height: number },
  time: number,
  frame: CaptionFrameContext,
): { y: number; height: number } | null {
  const t = frame.segments && frame.segments.length ? sourceTimeToClip(frame.segments, time) : Math.max(0, time);
  const hit = groupAt(frame.groups, t);
  if (!hit) return null;
  const p = { ...captionPreset(frame.settings.presetId), ...captionOverride(frame.settings) };
  if (p.renderer === "kinetic" || p.renderer === "podcast") return null;
  const layout = phraseLayout(ctx, hit.group.words, p, frameSize.width, frameSize.height);
  const margin = 2 * layout.fontPx;
  const y = Math.max(0, Math.floor(layout.top - margin));
  return { y, height: Math.max(1, Math.min(frameSize.height, Math.ceil(layout.bottom + margin)) - y) };
}

export function captionOverride(settings: CaptionSettings): Partial<CaptionPreset> {
  const base = captionPreset(settings.presetId);
  return {
    anchorY: POSITION_ANCHOR[settings.position] ?? base.anchorY,
    fontSizeRatio: base.fontSizeRatio * (SIZE_FACTOR[settings.size] ?? 1),
    wordsPerGroup: settings.wordsPerGroup,
  };
}

// Whether the captions of `frame` fill any word by difference.
export function captionsUseDifference(frame: CaptionFrameContext): boolean {
  return frame.settings.enabled && !!captionPreset(frame.settings.presetId).differenceBlend;
}

export function drawCaptionsAt(
  ctx: Ctx2D,
  frameSize: { width: number; height: number },
  time: number,
  frame: CaptionFrameContext,
  pass: CaptionPass = "whole",
): void {
  if (!frame.settings.enabled) return;
  const clipTime = frame.segments && frame.segments.length ? sourceTimeToClip(frame.segments, time) : Math.max(0, time);
  drawCaptionGroups(
    ctx,
    frame.groups,
    clipTime,
    frameSize.width,
    frameSize.height,
    frame.settings.presetId,
    captionOverride(frame.settings),
    pass,
  );
}
