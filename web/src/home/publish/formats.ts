// What publishing needs of the output formats (the catalogue lives with the
// session's formats): lookups that take a missing id, aspect styles, the
// in-program publish targets.
import {
  badgePlatformsOf as badgePlatformsOfFormat,
  findFormat as findCatalogueFormat,
  type AspectId,
  type OutputFormat,
} from "../../session/formats";

export { normaliseFormatId, OUTPUT_FORMATS, type AspectId, type OutputFormat } from "../../session/formats";

export function findFormat(id: string | null | undefined): OutputFormat | undefined {
  return id ? findCatalogueFormat(id) : undefined;
}

export function badgePlatformsOf(id: string | null | undefined): string[] {
  return id ? badgePlatformsOfFormat(id) : [];
}

export const ASPECT_CSS: Record<AspectId, string> = {
  "16-9": "16 / 9",
  "9-16": "9 / 16",
  "1-1": "1 / 1",
  "4-5": "4 / 5",
};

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
