// The caption styles: twenty fixed presets, the aliases of retired names, the
// lookup with its fallback and the caption fonts loaded before first use.

export type CaptionRenderer = "phrase" | "karaoke" | "one-word" | "kinetic" | "podcast";
export type ActiveEffect =
  "none" | "color" | "gradient-pill" | "longest-color" | "pop" | "bravok-pop" | "hustle" | "glow";
export type Entrance = "none" | "page-fade" | "group-fade" | "word-blur" | "word-scale" | "word-rise";

export interface CaptionPreset {
  id: CaptionPresetId;
  label: string;
  description: string;
  renderer: CaptionRenderer;
  wordsPerGroup: number;
  lineHeightRatio: number;
  anchorY: number;
  maxWidthRatio: number;
  fontFamily: string;
  fontWeight: number;
  fontStyle: "normal" | "italic";
  fontSizeRatio: number;
  letterSpacingEm: number;
  wordGapEm: number;
  uppercase: boolean;
  secondaryFontFamily?: string;
  secondaryFontSizeScale?: number;
  textColor: string;
  activeColor: string;
  activeTextColor: string;
  outlineColor: string;
  outlineWidthEm: number;
  shadowColor: string;
  shadowBlurEm: number;
  shadowOffsetXEm: number;
  shadowOffsetYEm: number;
  plateStyle: "none" | "group";
  plateColor: string;
  plateOpacity: number;
  plateRadiusEm: number;
  platePaddingXEm: number;
  platePaddingYEm: number;
  activeEffect: ActiveEffect;
  activeTransitionSec: number;
  activeScale: number;
  activeRotationDeg: number;
  activeGradient?: { from: string; to: string };
  activePaddingXEm: number;
  activePaddingYEm: number;
  activeRadiusEm: number;
  inactiveOpacity?: number;
  activeOutlineWidthEm?: number;
  groupScaleTo?: number;
  entrance: Entrance;
  entranceDurationSec: number;
  entranceScaleFrom: number;
  entranceBlurEm: number;
  accentColors?: string[];
  differenceBlend?: boolean;
}

export const captionPresetIds = [
  "tessaro-box",
  "tessaro-color",
  "tessaro-bubble",
  "tessaro-plain",
  "bravok",
  "karaoke",
  "grape",
  "soft-ai",
  "gaming-stream",
  "simple-one-word",
  "pop",
  "hustle",
  "poppin",
  "morvane",
  "kinetic-01",
  "kinetic-02",
  "podcast",
  "lime-box",
  "cyan-punch",
  "light-bubble",
] as const;

export type CaptionPresetId = (typeof captionPresetIds)[number];

const DEFAULTS = {
  wordsPerGroup: 4,
  lineHeightRatio: 1.2,
  anchorY: 0.78,
  maxWidthRatio: 0.84,
  fontStyle: "normal" as const,
  plateStyle: "none" as const,
  plateColor: "#000000",
  plateOpacity: 0,
  plateRadiusEm: 0,
  platePaddingXEm: 0,
  platePaddingYEm: 0,
  activePaddingXEm: 0,
  activePaddingYEm: 0,
  activeRadiusEm: 0,
  activeScale: 1,
  activeRotationDeg: 0,
  entrance: "none" as const,
  entranceDurationSec: 0,
  entranceScaleFrom: 1,
  entranceBlurEm: 0,
};

type Row = [
  id: CaptionPresetId,
  label: string,
  description: string,
  renderer: CaptionRenderer,
  family: string,
  weight: number,
  italic: boolean,
  sizeRatio: number,
  letterSpacing: number,
  wordGap: number,
  caps: boolean,
];

const TYPE_ROWS: Row[] = [
  [
    "tessaro-box",
    "Box",
    "Condensed caps with Tessaro's signature pink active-word box",
    "phrase",
    "Barlow Condensed",
    900,
    false,
    0.072,
    0.02,
    0.5,
    true,
  ],
  [
    "tessaro-color",
    "Color",
    "Heavy outlined type with a clean gold word highlight",
    "phrase",
    "Inter",
    800,
    false,
    0.068,
    0,
    0.3,
    false,
  ],
  [
    "tessaro-bubble",
    "Bubble",
    "Calm subtitle-sized type on a translucent rounded bubble",
    "phrase",
    "Inter",
    600,
    false,
    0.052,
    0,
    0.26,
    false,
  ],
  [
    "tessaro-plain",
    "Plain",
    "Bold high-contrast type with no moving word highlight",
    "phrase",
    "Inter",
    800,
    false,
    0.068,
    0,
    0.3,
    false,
  ],
  [
    "bravok",
    "Bravok",
    "Comic impact type with a springy yellow active word",
    "phrase",
    "Montserrat",
    900,
    true,
    0.075,
    -0.02,
    0.26,
    true,
  ],
  [
    "karaoke",
    "Karaoke",
    "A smooth left-to-right gold sweep tied to each spoken word",
    "karaoke",
    "Outfit",
    900,
    false,
    0.066,
    0,
    0.34,
    false,
  ],
  [
    "grape",
    "Grape",
    "Heavy italic caps on a polished purple caption plate",
    "phrase",
    "Outfit",
    900,
    true,
    0.064,
    0,
    0.28,
    true,
  ],
  [
    "soft-ai",
    "Soft AI",
    "Soft modern type revealing word by word through blur",
    "phrase",
    "Outfit",
    800,
    false,
    0.064,
    -0.03,
    0.26,
    false,
  ],
  [
    "gaming-stream",
    "Gaming Stream",
    "Condensed neon typography with a cyan active-word glow",
    "phrase",
    "Rajdhani",
    700,
    false,
    0.068,
    0,
    0.24,
    true,
  ],
  [
    "simple-one-word",
    "Simple One Word",
    "One clean focal word at a time",
    "one-word",
    "Outfit",
    800,
    false,
    0.085,
    0,
    0,
    true,
  ],
  [
    "pop",
    "Pop",
    "Clean Outfit typography with a bouncy active-word punch",
    "phrase",
    "Outfit",
    900,
    false,
    0.07,
    0,
    0.34,
    false,
  ],
  [
    "hustle",
    "Hustle",
    "Fast italic caps whose active word cuts through the outline",
    "phrase",
    "Montserrat",
    900,
    true,
    0.072,
    -0.02,
    0.26,
    true,
  ],
  [
    "poppin",
    "Poppin",
    "Vibrant Poppins caps with a deep social-video shadow",
    "phrase",
    "Poppins",
    900,
    false,
    0.07,
    0,
    0.26,
    true,
  ],
  [
    "morvane",
    "Morvane",
    "Cinematic rising words with emphasis on the strongest term",
    "phrase",
    "Poppins",
    900,
    false,
    0.064,
    -0.02,
    0.34,
    true,
  ],
  [
    "kinetic-01",
    "Kinetic 01",
    "A large anchor word surrounded by handwritten side words",
    "kinetic",
    "Montserrat",
    900,
    false,
    0.082,
    -0.02,
    0.12,
    false,
  ],
  [
    "kinetic-02",
    "Kinetic 02",
    "The kinetic layout with a high-contrast difference blend",
    "kinetic",
    "Montserrat",
    900,
    false,
    0.082,
    -0.02,
    0.12,
    false,
  ],
  [
    "podcast",
    "Podcast",
    "Two kinetic headline rows with a rotating accent palette",
    "podcast",
    "Anton",
    400,
    false,
    0.058,
    0.05,
    0.2,
    true,
  ],
  [
    "lime-box",
    "Lime Box",
    "A Tessaro box variation with an electric lime gradient",
    "phrase",
    "Barlow Condensed",
    900,
    false,
    0.072,
    0.02,
    0.5,
    true,
  ],
  [
    "cyan-punch",
    "Cyan Punch",
    "Tessaro's outlined color style with a sharp cyan accent",
    "phrase",
    "Inter",
    800,
    false,
    0.068,
    0,
    0.3,
    true,
  ],
  [
    "light-bubble",
    "Light Bubble",
    "A bright editorial variation of Tessaro's clean bubble",
    "phrase",
    "Inter",
    600,
    false,
    0.052,
    0,
    0.26,
    false,
  ],
];

// text, active colour, active text, outline colour, outline width, shadow colour, blur, x, y
type ColourRow = [string, string, string, string, number, string, number, number, number];
const COLOURS: Record<CaptionPresetId, ColourRow> = {
  "tessaro-box": ["#FFFFFF", "#D51E58", "#FFFFFF", "#000000", 0.1, "rgba(0,0,0,0.55)", 0.16, 0, 0.13],
  "tessaro-color": ["#FFFFFF", "#FFC53D", "#FFC53D", "#000000", 0.11, "rgba(0,0,0,0.5)", 0.12, 0, 0.1],
  "tessaro-bubble": ["#FFFFFF", "#FFFFFF", "#FFFFFF", "transparent", 0, "transparent", 0, 0, 0],
  "tessaro-plain": ["#FFFFFF", "#FFFFFF", "#FFFFFF", "#000000", 0.11, "rgba(0,0,0,0.5)", 0.12, 0, 0.1],
  bravok: ["#FFFFFF", "#FFFF00", "#FFFF00", "#000000", 0.17, "#000000", 0, 0.09, 0.09],
  karaoke: ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.06, "rgba(0,0,0,0.5)", 0.14, 0.03, 0.05],
  grape: ["#FFFFFF", "#FFD166", "#FFD166", "transparent", 0, "rgba(0,0,0,0.3)", 0.18, 0, 0.08],
  "soft-ai": ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.05, "rgba(0,0,0,0.35)", 0.33, 0, 0.11],
  "gaming-stream": ["#FFFFFF", "#00E5FF", "#00E5FF", "#050505", 0.055, "transparent", 0, 0, 0],
  "simple-one-word": ["#FFFFFF", "#FFFFFF", "#FFFFFF", "#050505", 0.06, "rgba(0,0,0,0.35)", 0.12, 0, 0.06],
  pop: ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.06, "rgba(0,0,0,0.5)", 0.14, 0.03, 0.05],
  hustle: ["#FFFFFF", "#FFD700", "#FFD700", "#000000", 0.17, "rgba(0,0,0,0.35)", 0.06, 0, 0.06],
  poppin: ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.06, "rgba(0,0,0,0.5)", 0.24, 0, 0.12],
  morvane: ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.065, "rgba(0,0,0,0.8)", 0.11, 0, 0.06],
  "kinetic-01": ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.055, "rgba(0,0,0,0.6)", 0.18, 0, 0.08],
  "kinetic-02": ["#FFFFFF", "#FFD700", "#FFD700", "#050505", 0.055, "rgba(0,0,0,0.6)", 0.18, 0, 0.08],
  podcast: ["#FFFFFF", "#FF2D6B", "#FF2D6B", "#050505", 0.06, "rgba(0,0,0,0.7)", 0.15, 0, 0.07],
  "lime-box": ["#FFFFFF", "#B7FF00", "#FFFFFF", "#000000", 0.1, "rgba(0,0,0,0.55)", 0.16, 0, 0.13],
  "cyan-punch": ["#FFFFFF", "#00E5FF", "#00E5FF", "#000000", 0.11, "rgba(0,0,0,0.5)", 0.12, 0, 0.1],
  "light-bubble": ["#111827", "#6D28D9", "#6D28D9", "transparent", 0, "transparent", 0, 0, 0],
};

// effect, transition s, scale, rotation, entrance, entrance s, scale from, blur em
type MotionRow = [ActiveEffect, number, number, number, Entrance, number, number, number];
const MOTION: Record<CaptionPresetId, MotionRow> = {
  "tessaro-box": ["gradient-pill", 0.15, 1, 0, "page-fade", 0.15, 1, 0],
  "tessaro-color": ["color", 0.12, 1, 0, "page-fade", 0.15, 1, 0],
  "tessaro-bubble": ["none", 0, 1, 0, "none", 0, 1, 0],
  "tessaro-plain": ["none", 0, 1, 0, "page-fade", 0.15, 1, 0],
  bravok: ["bravok-pop", 0.28, 1.15, -2, "none", 0, 1, 0],
  karaoke: ["none", 0, 1, 0, "none", 0, 1, 0],
  grape: ["color", 0.1, 1, 0, "group-fade", 1, 1, 0],
  "soft-ai": ["color", 0.15, 1, 0, "word-blur", 0.4, 1, 0.35],
  "gaming-stream": ["glow", 0.1, 1, 0, "word-scale", 0.27, 0.5, 0],
  "simple-one-word": ["none", 0, 1, 0, "none", 0, 1, 0],
  pop: ["pop", 0.28, 1.2, 0, "none", 0, 1, 0],
  hustle: ["hustle", 0.1, 1, 0, "none", 0, 1, 0],
  poppin: ["color", 0.1, 1, 0, "none", 0, 1, 0],
  morvane: ["longest-color", 0, 1, 0, "word-rise", 0.33, 1.22, 0],
  "kinetic-01": ["color", 0.1, 1, 0, "word-rise", 0.3, 0.85, 0],
  "kinetic-02": ["color", 0.1, 1, 0, "word-rise", 0.3, 0.85, 0],
  podcast: ["none", 0, 1, 0, "word-scale", 0.24, 0.8, 0],
  "lime-box": ["gradient-pill", 0.15, 1, 0, "page-fade", 0.15, 1, 0],
  "cyan-punch": ["color", 0.12, 1, 0, "page-fade", 0.15, 1, 0],
  "light-bubble": ["color", 0.12, 1, 0, "none", 0, 1, 0],
};

const PILL = { activePaddingXEm: 0.27, activePaddingYEm: 0.1, activeRadiusEm: 0.27 };
const BUBBLE = { plateStyle: "group" as const, plateRadiusEm: 0.38, platePaddingXEm: 0.67, platePaddingYEm: 0.29 };

const EXTRAS: Partial<Record<CaptionPresetId, Partial<CaptionPreset>>> = {
  "tessaro-box": { ...PILL, activeGradient: { from: "#E62E64", to: "#C4124C" } },
  "tessaro-bubble": { ...BUBBLE, plateColor: "#000000", plateOpacity: 0.6 },
  grape: {
    plateStyle: "group",
    plateColor: "#6D28D9",
    plateOpacity: 0.96,
    plateRadiusEm: 0.22,
    platePaddingXEm: 0.5,
    platePaddingYEm: 0.22,
  },
  "simple-one-word": { wordsPerGroup: 1 },
  pop: { inactiveOpacity: 0.78 },
  hustle: { activeOutlineWidthEm: 0.055 },
  morvane: { groupScaleTo: 1.15 },
  "kinetic-01": { secondaryFontFamily: "Dancing Script", secondaryFontSizeScale: 0.52, differenceBlend: false },
  "kinetic-02": { secondaryFontFamily: "Dancing Script", secondaryFontSizeScale: 0.52, differenceBlend: true },
  podcast: {
    wordsPerGroup: 6,
    lineHeightRatio: 1.28,
    accentColors: ["#FF2D6B", "#FF4500", "#00E676", "#FF9100", "#E040FB", "#00B0FF", "#FFEA00"],
  },
  "lime-box": { ...PILL, activeGradient: { from: "#D8FF45", to: "#8CD600" } },
  "light-bubble": { ...BUBBLE, plateColor: "#FFFFFF", plateOpacity: 0.88 },
};

export const captionPresets: readonly CaptionPreset[] = TYPE_ROWS.map(
  ([
    id,
    label,
    description,
    renderer,
    fontFamily,
    fontWeight,
    italic,
    fontSizeRatio,
    letterSpacingEm,
    wordGapEm,
    uppercase,
  ]) => {
    const [
      textColor,
      activeColor,
      activeTextColor,
      outlineColor,
      outlineWidthEm,
      shadowColor,
      shadowBlurEm,
      shadowOffsetXEm,
      shadowOffsetYEm,
    ] = COLOURS[id];
    const [
      activeEffect,
      activeTransitionSec,
      activeScale,
      activeRotationDeg,
      entrance,
      entranceDurationSec,
      entranceScaleFrom,
      entranceBlurEm,
    ] = MOTION[id];
    return Object.freeze({
      ...DEFAULTS,
      id,
      label,
      description,
      renderer,
      fontFamily,
      fontWeight,
      fontStyle: italic ? "italic" : "normal",
      fontSizeRatio,
      letterSpacingEm,
      wordGapEm,
      uppercase,
      textColor,
      activeColor,
      activeTextColor,
      outlineColor,
      outlineWidthEm,
      shadowColor,
      shadowBlurEm,
      shadowOffsetXEm,
      shadowOffsetYEm,
      activeEffect,
      activeTransitionSec,
      activeScale,
      activeRotationDeg,
      entrance,
      entranceDurationSec,
      entranceScaleFrom,
      entranceBlurEm,
      ...EXTRAS[id],
    }) as CaptionPreset;
  },
);

const BY_ID = new Map(captionPresets.map((p) => [p.id, p]));

export const RETIRED_PRESET_ALIASES: Readonly<Record<string, CaptionPresetId>> = {
  "clean-cut": "tessaro-bubble",
  "bold-punch": "tessaro-color",
  highlighter: "tessaro-box",
  "creator-card": "tessaro-bubble",
  "sticker-stack": "grape",
};

export const DEFAULT_CAPTION_PRESET_ID: CaptionPresetId = "tessaro-box";

export function isCaptionPresetId(value: unknown): value is CaptionPresetId {
  return typeof value === "string" && BY_ID.has(value as CaptionPresetId);
}

export function resolveCaptionPresetId(
  value: unknown,
  fallback: CaptionPresetId = DEFAULT_CAPTION_PRESET_ID,
): CaptionPresetId {
  if (isCaptionPresetId(value)) return value;
  if (typeof value === "string" && Object.prototype.hasOwnProperty.call(RETIRED_PRESET_ALIASES, value))
    return RETIRED_PRESET_ALIASES[value];
  return fallback;
}

export function captionPreset(value: unknown): CaptionPreset {
  return BY_ID.get(resolveCaptionPresetId(value))!;
}

export function captionWordsPerGroup(settings: { wordsPerGroup?: unknown; presetId?: unknown }): number {
  const n = settings.wordsPerGroup;
  if (typeof n === "number" && Number.isFinite(n)) return Math.min(5, Math.max(1, Math.round(n)));
  return captionPreset(settings.presetId).wordsPerGroup;
}

export const CAPTION_FONT_FACES = [
  '400 48px "Anton"',
  '900 48px "Barlow Condensed"',
  '700 48px "Dancing Script"',
  '600 48px "Inter"',
  '800 48px "Inter"',
  '900 italic 48px "Montserrat"',
  '800 48px "Outfit"',
  '900 48px "Outfit"',
  '900 48px "Poppins"',
  '700 48px "Rajdhani"',
] as const;

export const CAPTION_FONT_SAMPLE = "Zażółć gęślą jaźń Make every moment count";

let fontsLoading: Promise<void> | null = null;

// The canvas font a caption face is drawn in: its Latin Extended family
// first, then its own, then Inter and the system's.
export function captionCanvasFont(family: string, weight: number, style: string, px: number): string {
  return `${style} ${weight} ${px}px "${family} Latin Extended", "${family}", "Inter Latin Extended", "Inter", system-ui, sans-serif`;
}

// How long the caption faces may take to come into use for canvases.
const FONTS_SETTLE_MS = 3000;

// Measures the sample in every preset's canvas fonts, then waits while the
// page's fonts are loading. A canvas looks up its faces on its own: the
// set's load promises can settle before the face a canvas picks is loaded,
// and until then the canvas measures and draws in a fallback face.
async function facesInUse(fonts: FontFaceSet): Promise<void> {
  const ctx = typeof OffscreenCanvas !== "undefined" ? new OffscreenCanvas(1, 1).getContext("2d") : null;
  if (ctx)
    for (const p of captionPresets)
      for (const font of [
        captionCanvasFont(p.fontFamily, p.fontWeight, p.fontStyle, 48),
        ...(p.secondaryFontFamily ? [captionCanvasFont(p.secondaryFontFamily, 700, "normal", 48)] : []),
      ]) {
        ctx.font = font;
        ctx.measureText(CAPTION_FONT_SAMPLE);
      }
  const until = performance.now() + FONTS_SETTLE_MS;
  while (fonts.status === "loading" && performance.now() < until) await new Promise((r) => setTimeout(r, 16));
}

// Loads every caption face once per page, and settles once canvases draw in
// them; settles even when a face fails.
export function loadCaptionFonts(): Promise<void> {
  if (fontsLoading) return fontsLoading;
  const fonts = typeof document !== "undefined" ? (document as Document & { fonts?: FontFaceSet }).fonts : undefined;
  if (!fonts || typeof fonts.load !== "function") return (fontsLoading = Promise.resolve());
  fontsLoading = Promise.allSettled(CAPTION_FONT_FACES.map((face) => fonts.load(face, CAPTION_FONT_SAMPLE))).then(() =>
    facesInUse(fonts),
  );
  return fontsLoading;
}
