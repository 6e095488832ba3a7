// Output formats: the six export formats with their aspects, sizes, aliases,
// publish targets and platform badges.

export type AspectId = "16-9" | "9-16" | "1-1" | "4-5";

export const ASPECTS: readonly { id: AspectId; label: string; ratio: number }[] = [
  { id: "16-9", label: "16:9", ratio: 16 / 9 },
  { id: "9-16", label: "9:16", ratio: 9 / 16 },
  { id: "1-1", label: "1:1", ratio: 1 },
  { id: "4-5", label: "4:5", ratio: 4 / 5 },
];

export type FormatId = "youtube" | "instagram" | "vertical-short" | "vertical-reels" | "instagram-portrait" | "twitter";

export interface OutputFormat {
  id: FormatId;
  platform: string;
  badgePlatforms: string[];
  publishTargets: string[];
  label: string;
  aspectId: AspectId;
  mode: "crop";
  description: string;
  isDefaultEnabled: boolean;
}

const f = (
  id: FormatId,
  platform: string,
  badgePlatforms: string[],
  publishTargets: string[],
  label: string,
  aspectId: AspectId,
  description: string,
  isDefaultEnabled: boolean,
): OutputFormat =>
  Object.freeze({
    id,
    platform,
    badgePlatforms,
    publishTargets,
    label,
    aspectId,
    mode: "crop" as const,
    description,
    isDefaultEnabled,
  });

export const OUTPUT_FORMATS: readonly OutputFormat[] = [
  f("youtube", "youtube", ["youtube"], ["youtube", "facebook"], "YouTube", "16-9", "Landscape 16:9 (cropped)", false),
  f("instagram", "instagram", ["instagram"], ["instagram"], "Instagram", "1-1", "Square 1:1", false),
  f(
    "vertical-short",
    "tiktok",
    ["tiktok", "youtube-shorts"],
    ["tiktok", "youtube"],
    "TikTok / YouTube Shorts",
    "9-16",
    "Vertical 9:16, one export for TikTok and YouTube Shorts",
    true,
  ),
  f(
    "vertical-reels",
    "instagram",
    ["instagram", "threads", "facebook"],
    ["instagram", "threads", "facebook"],
    "Reels",
    "9-16",
    "Vertical 9:16, one export for Reels, Threads, and Facebook",
    true,
  ),
  f(
    "instagram-portrait",
    "instagram",
    ["instagram", "facebook"],
    ["instagram", "facebook"],
    "Meta Portrait",
    "4-5",
    "Portrait 4:5, one export for Instagram and Facebook",
    true,
  ),
  f("twitter", "twitter", ["twitter"], ["x"], "X / Twitter", "16-9", "Landscape 16:9 (cropped)", false),
];

export const DEFAULT_FORMAT_IDS: FormatId[] = OUTPUT_FORMATS.filter((x) => x.isDefaultEnabled).map((x) => x.id);

const FORMAT_ALIASES: Record<string, FormatId> = { tiktok: "vertical-short", "youtube-shorts": "vertical-short" };

export function aspectRatioOf(aspectId: string): number {
  return ASPECTS.find((a) => a.id === aspectId)?.ratio ?? 16 / 9;
}

export function normaliseFormatId(id: string): string {
  return Object.prototype.hasOwnProperty.call(FORMAT_ALIASES, id) ? FORMAT_ALIASES[id] : id;
}

export function findFormat(id: string): OutputFormat | undefined {
  const n = normaliseFormatId(id);
  return OUTPUT_FORMATS.find((x) => x.id === n);
}

export function normaliseFormatIds(ids: readonly string[]): FormatId[] {
  const out: FormatId[] = [];
  for (const id of ids) {
    const found = typeof id === "string" ? findFormat(id) : undefined;
    if (found && !out.includes(found.id)) out.push(found.id);
  }
  return out;
}

const PLATFORM_TARGET: Record<string, string> = {
  twitter: "x",
  "youtube-shorts": "youtube",
  threads: "threads",
  facebook: "facebook",
  instagram: "instagram",
  tiktok: "tiktok",
  youtube: "youtube",
};

export function publishTargetsOf(id: string): string[] {
  const format = findFormat(id);
  if (!format) return [];
  if (format.publishTargets.length) return [...format.publishTargets];
  const target = PLATFORM_TARGET[format.platform];
  return target ? [target] : [];
}

export function badgePlatformsOf(id: string): string[] {
  const format = findFormat(id);
  if (!format) return [];
  return format.badgePlatforms.length ? [...format.badgePlatforms] : [format.platform];
}

export function evenDimension(v: number): number {
  return Math.max(2, Math.round(v / 2) * 2);
}

export function outputSizeOf(format: Pick<OutputFormat, "aspectId">): { width: number; height: number } {
  const ratio = aspectRatioOf(format.aspectId);
  return ratio >= 1
    ? { width: evenDimension(1080 * ratio), height: 1080 }
    : { width: 1080, height: evenDimension(1080 / ratio) };
}

export const PREVIEW_HEIGHT = 260;

export function previewSizeOf(id: string, height = PREVIEW_HEIGHT): { width: number; height: number } {
  const format = findFormat(id);
  if (!format) return { width: height, height };
  const out = outputSizeOf(format);
  return { width: Math.round((height * out.width) / out.height), height };
}
