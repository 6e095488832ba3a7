// The output formats an export can have, as far as publishing needs them:
// the platforms a format is published to, its logo badges and its aspect.
export type AspectId = "16-9" | "9-16" | "1-1" | "4-5";

export interface OutputFormat {
  id: string;
  platform: string;
  badgePlatforms: string[];
  publishTargets: string[];
  label: string;
  aspectId: AspectId;
}

export const OUTPUT_FORMATS: OutputFormat[] = [
  { id: "youtube", platform: "youtube", badgePlatforms: ["youtube"], publishTargets: ["youtube", "facebook"], label: "YouTube", aspectId: "16-9" },
  { id: "instagram", platform: "instagram", badgePlatforms: ["instagram"], publishTargets: ["instagram"], label: "Instagram", aspectId: "1-1" },
  {
    id: "vertical-short",
    platform: "tiktok",
    badgePlatforms: ["tiktok", "youtube-shorts"],
    publishTargets: ["tiktok", "youtube"],
    label: "TikTok / YouTube Shorts",
    aspectId: "9-16",
  },
  {
    id: "vertical-reels",
    platform: "instagram",
    badgePlatforms: ["instagram", "threads", "facebook"],
    publishTargets: ["instagram", "threads", "facebook"],
    label: "Reels",
    aspectId: "9-16",
  },
  {
    id: "instagram-portrait",
    platform: "instagram",
    badgePlatforms: ["instagram", "facebook"],
    publishTargets: ["instagram", "facebook"],
    label: "Meta Portrait",
    aspectId: "4-5",
  },
  { id: "twitter", platform: "twitter", badgePlatforms: ["twitter"], publishTargets: ["x"], label: "X / Twitter", aspectId: "16-9" },
];

const ALIASES: Record<string, string> = { tiktok: "vertical-short", "youtube-shorts": "vertical-short" };

export const normaliseFormatId = (id: string): string => ALIASES[id] ?? id;

export function findFormat(id: string | null | undefined): OutputFormat | undefined {
  if (!id) return undefined;
  const wanted = normaliseFormatId(id);
  return OUTPUT_FORMATS.find((f) => f.id === wanted);
}

export function badgePlatformsOf(id: string | null | undefined): string[] {
  const format = findFormat(id);
  if (!format) return [];
  return format.badgePlatforms.length ? format.badgePlatforms : [format.platform];
}

export const ASPECT_CSS: Record<AspectId, string> = { "16-9": "16 / 9", "9-16": "9 / 16", "1-1": "1 / 1", "4-5": "4 / 5" };

// The publish targets a format can reach from inside the program (TikTok and
// YouTube), in the format's order; computed once per format id.
const inAppCache = new Map<string, string[]>();
export function inAppTargetsOf(formatId: string | null | undefined): string[] {
  const key = formatId ?? "";
  let targets = inAppCache.get(key);
  if (!targets) {
    targets = (findFormat(key)?.publishTargets ?? []).filter((t) => t === "tiktok" || t === "youtube");
    inAppCache.set(key, targets);
  }
  return targets;
}

export const LOGO_ASSETS: Record<string, string> = {
  youtube: "/trovel/youtube-logo.webp",
  "youtube-shorts": "/trovel/youtube-shorts-logo.webp",
  instagram: "/trovel/instagram-logo.webp",
  tiktok: "/trovel/tiktok-logo.webp",
  twitter: "/trovel/x-logo.webp",
  threads: "/trovel/threads-logo.webp",
  facebook: "/trovel/facebook-logo.webp",
};
