// A screen's look as drawn, read from the computed styles in the page: every
// visible text against its effective background (WCAG contrast: 4.5:1, 3:1
// for large text), every control's boundary against what is behind it (3:1
// where the control draws one), no control left in the web view's default
// look, the chosen one of a group set apart from the others (3:1, or a ring
// at least 2 px thicker), and the screen's main actions inside the window
// and reachable there without scrolling.
//
//   const found = await checkScreen(app, ["Continue with this range", 'button[aria-label="Play"]']);
//   expect(found.problems).toEqual([]);
import type { Session } from "./desktop";

export interface ScreenReport {
  problems: string[];
  // How much was looked at, so a check of an empty screen shows.
  texts: number;
  controls: number;
  groups: number;
}

// Runs in the page; `arguments[0]` lists the main actions, each a button's
// text or accessible name, or a CSS selector (starting with one of . # [ or
// a tag name and a bracket).
const SCRIPT = String.raw`
const actions = arguments[0];
const W = innerWidth, H = innerHeight;
const problems = [];
const colours = (css) => (css.match(/rgba?\([^)]*\)/g) || []).map((c) => {
  const p = c.slice(c.indexOf("(") + 1, -1).split(/[\s,/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
});
const over = (fg, bg) => [0, 1, 2].map((i) => fg[i] * fg[3] + bg[i] * (1 - fg[3]));
const lum = (c) => {
  const l = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * l(c[0]) + 0.7152 * l(c[1]) + 0.0722 * l(c[2]);
};
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const rgb = (c) => "rgb(" + c.map((v) => Math.round(v)).join(",") + ")";
// The colours an element's box may show behind its content: its own
// background and its ancestors', down to the first opaque one; a gradient
// gives each of its stops (the lightest and darkest are kept).
const extremes = (list) => {
  if (list.length <= 2) return list;
  const sorted = [...list].sort((a, b) => lum(a) - lum(b));
  return [sorted[0], sorted[sorted.length - 1]];
};
function behind(el) {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const cs = getComputedStyle(e);
    const bg = colours(cs.backgroundColor)[0] || [0, 0, 0, 0];
    const stops = cs.backgroundImage.includes("gradient") ? colours(cs.backgroundImage) : [];
    layers.push({ bg, stops });
    if (bg[3] >= 0.999) break;
  }
  let shown = [[255, 255, 255]];
  for (const layer of layers.reverse()) {
    if (layer.bg[3] > 0) shown = shown.map((c) => over(layer.bg, c));
    if (layer.stops.length) shown = extremes(shown.flatMap((c) => layer.stops.map((s) => over(s, c))));
  }
  return shown;
}
const worst = (fg, shown) => Math.min(...shown.map((c) => ratio(over(fg, c), c)));
const opacityOf = (el) => { let o = 1; for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
const seen = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
// Whether a point of the element is what the window shows there (nothing
// laid over it).
const reaches = (el, rects) => rects.some((r) => {
  const x = Math.min(W - 1, Math.max(0, (Math.max(r.left, 0) + Math.min(r.right, W)) / 2));
  const y = Math.min(H - 1, Math.max(0, (Math.max(r.top, 0) + Math.min(r.bottom, H)) / 2));
  const hit = document.elementFromPoint(x, y);
  return !!hit && (hit === el || el.contains(hit) || hit.contains(el));
});
const inView = (r) => r.width > 0.5 && r.height > 0.5 && r.right > 0 && r.bottom > 0 && r.left < W && r.top < H;
// Disabled controls, and words removed from the captions (drawn faded and
// struck through on purpose), are not held to the contrast rules.
const disabled = (el) => !!el.closest('button:disabled, [aria-disabled="true"], .Mui-disabled, fieldset:disabled, [data-hidden="true"]');
const say = (el) => (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().replace(/\s+/g, " ").slice(0, 40);

// Texts.
let texts = 0;
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const reported = new Set();
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.data.trim();
  const el = node.parentElement;
  if (!text || !el || el.closest("script, style, noscript, title")) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  const rects = [...range.getClientRects()].filter(inView);
  if (!rects.length || !seen(el) || !reaches(el, rects) || disabled(el)) continue;
  texts++;
  const cs = getComputedStyle(el);
  const size = parseFloat(cs.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
  const fg = colours(cs.color)[0];
  fg[3] *= opacityOf(el);
  const shown = behind(el);
  const r = worst(fg, shown);
  const need = large ? 3 : 4.5;
  const key = text + "|" + r.toFixed(2);
  if (r < need && !reported.has(key)) {
    reported.add(key);
    problems.push("text " + JSON.stringify(text.slice(0, 48)) + " " + r.toFixed(2) + ":1 < " + need + " (" + cs.color + " on " + shown.map(rgb).join(" / ") + ")");
  }
}

// Controls.
const CONTROLS = 'button, [role="button"], [role="tab"], [role="option"], [role="radio"], [role="checkbox"], [role="switch"], input:not([type="hidden"]), select, textarea, .MuiOutlinedInput-notchedOutline, .MuiSlider-thumb';
const box = document.createElement("div");
box.style.cssText = "position:fixed;left:-9999px;top:0";
document.body.appendChild(box);
const plain = new Map();
const reference = (el) => {
  const key = el.tagName + ":" + (el.getAttribute("type") || "");
  if (!plain.has(key)) {
    const r = document.createElement(el.tagName);
    if (el.getAttribute("type")) r.setAttribute("type", el.getAttribute("type"));
    box.appendChild(r);
    const cs = getComputedStyle(r);
    plain.set(key, { bg: cs.backgroundColor, image: cs.backgroundImage, border: cs.borderTopStyle + " " + cs.borderTopWidth + " " + cs.borderTopColor });
  }
  return plain.get(key);
};
const edge = (cs) => {
  for (const side of ["Top", "Right", "Bottom", "Left"]) {
    const c = colours(cs["border" + side + "Color"])[0];
    if (cs["border" + side + "Style"] !== "none" && parseFloat(cs["border" + side + "Width"]) > 0 && c && c[3] > 0.01)
      return { colour: c, width: parseFloat(cs["border" + side + "Width"]) };
  }
  return null;
};
let controls = 0;
const looks = new Map();
for (const el of document.querySelectorAll(CONTROLS)) {
  const rect = el.getBoundingClientRect();
  if (!inView(rect) || rect.width <= 2 || rect.height <= 2) continue;
  const cs = getComputedStyle(el);
  // A visually hidden input (a toolkit slider's or switch's own) is drawn by its parts.
  if (cs.clip === "rect(0px, 0px, 0px, 0px)" || cs.clipPath === "inset(50%)") continue;
  const fieldset = el.tagName === "FIELDSET";
  if (!seen(el) || (!fieldset && !reaches(el, [rect]))) continue;
  controls++;
  const appearance = cs.appearance || cs.webkitAppearance;
  if (["BUTTON", "INPUT", "SELECT", "TEXTAREA"].includes(el.tagName) && appearance && appearance !== "none") {
    const ref = reference(el);
    const border = cs.borderTopStyle + " " + cs.borderTopWidth + " " + cs.borderTopColor;
    const native = el.getAttribute("type") === "range" || (cs.backgroundColor === ref.bg && cs.backgroundImage === ref.image && border === ref.border);
    if (native) problems.push("default look: " + el.tagName.toLowerCase() + " " + JSON.stringify(say(el)) + " (appearance " + appearance + ")");
  }
  const outside = behind(el.parentElement);
  const fill = colours(cs.backgroundColor)[0] || [0, 0, 0, 0];
  const stops = cs.backgroundImage.includes("gradient") ? colours(cs.backgroundImage) : [];
  const fills = stops.length ? stops : fill[3] > 0.01 ? [fill] : [];
  const ring = edge(cs);
  looks.set(el, { fill: fills.length ? over(fills[0], outside[0]) : outside[0], ring });
  if (disabled(el)) continue;
  const fillRatio = fills.length ? Math.min(...fills.map((f) => worst(f, outside))) : 1;
  const ringRatio = ring ? worst(ring.colour, outside) : 1;
  const drawsBoundary = fillRatio > 1.05 || ring !== null;
  if (drawsBoundary && Math.max(fillRatio, ringRatio) < 3)
    problems.push("boundary of " + JSON.stringify(say(el.tagName === "FIELDSET" ? el.parentElement : el)) + " " + Math.max(fillRatio, ringRatio).toFixed(2) + ":1 < 3 (fill " + cs.backgroundColor + ", border " + (ring ? rgb(ring.colour) : "none") + " on " + outside.map(rgb).join(" / ") + ")");
}
box.remove();

// The chosen one of each group against the others.
let groups = 0;
const chosenOf = (el) => ["aria-pressed", "aria-checked", "aria-selected"].map((a) => el.getAttribute(a)).find((v) => v === "true" || v === "false");
const byParent = new Map();
for (const [el, look] of looks) {
  const state = chosenOf(el);
  if (state === undefined) continue;
  const list = byParent.get(el.parentElement) || [];
  list.push({ el, look, chosen: state === "true" });
  byParent.set(el.parentElement, list);
}
for (const list of byParent.values()) {
  const chosen = list.filter((c) => c.chosen);
  const others = list.filter((c) => !c.chosen);
  if (!chosen.length || !others.length) continue;
  groups++;
  for (const c of chosen)
    for (const o of others) {
      const byFill = ratio(c.look.fill, o.look.fill);
      const byRing = c.look.ring && o.look.ring ? ratio(over(c.look.ring.colour, o.look.fill), over(o.look.ring.colour, o.look.fill)) : c.look.ring ? ratio(over(c.look.ring.colour, o.look.fill), o.look.fill) : 1;
      const thicker = (c.look.ring ? c.look.ring.width : 0) - (o.look.ring ? o.look.ring.width : 0) >= 2;
      if (byFill < 3 && byRing < 3 && !thicker)
        problems.push("chosen " + JSON.stringify(say(c.el)) + " not set apart from " + JSON.stringify(say(o.el)) + " (fill " + byFill.toFixed(2) + ":1, ring " + byRing.toFixed(2) + ":1)");
    }
}

// The main actions: in the window, reachable where they are.
const all = [...document.querySelectorAll('button, a, [role="button"], [role="tab"], [role="radio"], [role="option"]')];
for (const a of actions) {
  const css = /^[.#\[]|^[a-z]+[\[.:#]/.test(a);
  const found = css ? [...document.querySelectorAll(a)] : all.filter((b) => b.textContent.trim() === a || b.getAttribute("aria-label") === a);
  const el = found.find((b) => b.getClientRects().length > 0);
  if (!el) { problems.push("main action " + JSON.stringify(a) + " not shown"); continue; }
  const r = el.getBoundingClientRect();
  if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5)
    problems.push("main action " + JSON.stringify(a) + " outside the window: " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(","));
  else if (!reaches(el, [r])) problems.push("main action " + JSON.stringify(a) + " covered");
}
const scrolled = [document.scrollingElement, ...document.querySelectorAll(".trovel-frame-content")].filter((e) => e && e.scrollTop > 0);
if (scrolled.length) problems.push("the page is scrolled");
return { problems, texts, controls, groups };
`;

export const checkScreen = (app: Session, actions: string[]): Promise<ScreenReport> =>
  app.execute<ScreenReport>(SCRIPT, actions);
