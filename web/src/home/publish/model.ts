// The publish map's data: export items as the native list gives them, their
// publishing status per platform, the graph of owners, projects and exports,
// and its seeded starting layout.
import { badgePlatformsOf, findFormat, inAppTargetsOf } from "./formats";

export type PublishStatus = "pending" | "succeeded" | "failed";

export interface PublishRecord {
  id: string;
  exportId: string;
  platform: string;
  status: PublishStatus | string;
  jobId?: string | null;
  externalId?: string | null;
  watchUrl?: string | null;
  errorMessage?: string | null;
  publishedAt?: string | null;
  createdAt?: string | null;
  updatedAt?: string | null;
}

export interface ExportItem {
  id: string;
  projectId: string;
  projectName: string;
  trovelOwnerId: string | null;
  trovelOwnerName: string | null;
  clipIndex: number;
  formatId: string;
  formatLabel: string;
  fileName: string;
  relativePath: string;
  width: number;
  height: number;
  fileSize: number;
  clipStartSec: number;
  clipEndSec: number;
  exportedAt: string;
  transcriptPlain?: string | null;
  transcriptTimestamped?: string | null;
  socialTitle?: string | null;
  socialShortDescription?: string | null;
  socialDescription?: string | null;
  socialDescriptionTimestamped?: string | null;
  socialHashtags?: string | null;
  missingFields: string[];
  publishes: PublishRecord[];
}

export type ExportStatus = "manual" | "published" | "incomplete" | "ready";

export const STATUS_COLOURS: Record<ExportStatus, string> = {
  incomplete: "#ef4444",
  ready: "#eab308",
  published: "#22c55e",
  manual: "#94a3b8",
};

export const STATUS_SUFFIXES: Record<ExportStatus, string> = {
  incomplete: " · Missing metadata",
  ready: " · Ready to publish",
  published: " · Published",
  manual: " · Manual upload",
};

export const RECENT_PENDING_MS = 900_000;

export const publishRecordOf = (item: ExportItem, platform: string): PublishRecord | undefined =>
  item.publishes.find((p) => p.platform === platform);

export const hasSucceeded = (item: ExportItem, platform: string): boolean =>
  publishRecordOf(item, platform)?.status === "succeeded";

export function isRecentlyPending(item: ExportItem, platform: string, now: number = Date.now()): boolean {
  const record = publishRecordOf(item, platform);
  if (!record || record.status !== "pending") return false;
  const at = Date.parse(record.updatedAt || record.createdAt || "");
  if (!Number.isFinite(at)) return false;
  return now - at < RECENT_PENDING_MS;
}

export function isFullyPublished(item: ExportItem): boolean {
  const targets = inAppTargetsOf(item.formatId);
  return targets.length > 0 && targets.every((t) => hasSucceeded(item, t));
}

export function otherPublishes(item: ExportItem): PublishRecord[] {
  const targets = inAppTargetsOf(item.formatId);
  return item.publishes.filter((p) => p.status === "succeeded" && !targets.includes(p.platform));
}

const PLATFORM_LABELS: Record<string, string> = {
  youtube: "YouTube",
  facebook: "Facebook",
  instagram: "Instagram",
  threads: "Threads",
  tiktok: "TikTok",
  x: "X",
};

export function platformLabel(platform: string, formatId?: string | null): string {
  if (platform === "youtube" && formatId && inAppTargetsOf(formatId).includes("tiktok")) return "YouTube Shorts";
  return PLATFORM_LABELS[platform] ?? platform;
}

export function exportStatusOf(item: ExportItem): ExportStatus {
  if (inAppTargetsOf(item.formatId).length === 0) return "manual";
  if (isFullyPublished(item)) return "published";
  if (item.missingFields.length > 0) return "incomplete";
  return "ready";
}

export const SOCIAL_FIELDS = [
  ["socialTitle", "Title"],
  ["socialDescription", "Description"],
  ["socialHashtags", "Hashtags"],
] as const;

export function emptyFieldCount(fields: {
  socialTitle?: string | null;
  socialDescription?: string | null;
  socialHashtags?: string | null;
}): number {
  return SOCIAL_FIELDS.filter(([key]) => !(fields[key] ?? "").trim()).length;
}

// Exports of one project as its panel lists them.
export function projectExportOrder(a: ExportItem, b: ExportItem): number {
  const ta = inAppTargetsOf(a.formatId).length > 0 ? 0 : 1;
  const tb = inAppTargetsOf(b.formatId).length > 0 ? 0 : 1;
  if (ta !== tb) return ta - tb;
  if (a.clipIndex !== b.clipIndex) return a.clipIndex - b.clipIndex;
  return a.formatLabel.localeCompare(b.formatLabel);
}

// The texts whose change must reach the map; other fields (the short
// description, the transcripts) may change without a new list.
export function itemSignature(item: ExportItem): string {
  const publishes = item.publishes
    .map((p) => [p.platform, p.status, p.watchUrl ?? ""].join(":"))
    .sort()
    .join(",");
  return [
    item.id,
    item.projectId,
    item.trovelOwnerId ?? "",
    item.missingFields.join(","),
    publishes,
    item.socialTitle ?? "",
    item.socialDescription ?? "",
    item.socialHashtags ?? "",
  ].join("\0");
}

export function sameItems(current: ExportItem[], next: ExportItem[]): boolean {
  if (current.length !== next.length) return false;
  const byId = new Map(current.map((i) => [i.id, itemSignature(i)]));
  return next.every((i) => byId.get(i.id) === itemSignature(i));
}

// ---- graph ----

export type NodeType = "owner" | "project" | "export";

export interface GraphNode {
  id: string;
  type: NodeType;
  label: string;
  x: number;
  y: number;
  ownerId?: string;
  projectId?: string;
  projectName?: string;
  trovelOwnerId?: string | null;
  trovelOwnerName?: string | null;
  thumbWidth?: number;
  thumbHeight?: number;
  clipIndex?: number;
  formatId?: string;
  platform?: string;
  badgePlatforms?: string[];
  exportStatus?: ExportStatus;
  exportItem?: ExportItem;
}

export interface GraphLink {
  type: "owner-project" | "project-export";
  source: string;
  target: string;
}

export interface GraphModel {
  nodes: GraphNode[];
  links: GraphLink[];
}

export const THUMB_BOX = 84;

export function fitThumb(width: number, height: number, box = THUMB_BOX): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: box, height: Math.round((box * 9) / 16) };
  const scale = box / Math.max(width, height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The export that stands for its project: the lowest clip index, ties to
// the later export time.
export function representativeExport(items: ExportItem[]): ExportItem | undefined {
  let best: ExportItem | undefined;
  for (const item of items) {
    if (
      !best ||
      item.clipIndex < best.clipIndex ||
      (item.clipIndex === best.clipIndex && Date.parse(item.exportedAt) > Date.parse(best.exportedAt))
    )
      best = item;
  }
  return best;
}

export function buildGraph(items: ExportItem[]): GraphModel {
  const owners = new Map<string, { ownerId: string; name: string }>();
  for (const item of items) {
    if (item.trovelOwnerId && item.trovelOwnerName)
      owners.set(item.projectId, { ownerId: item.trovelOwnerId, name: item.trovelOwnerName });
  }
  const nodes: GraphNode[] = [];
  const links: GraphLink[] = [];
  const ownerNodes = new Map<string, GraphNode>();
  for (const { ownerId, name } of owners.values()) {
    if (ownerNodes.has(ownerId)) continue;
    const node: GraphNode = { id: `owner:${ownerId}`, type: "owner", label: name, ownerId, x: 0, y: 0 };
    ownerNodes.set(ownerId, node);
    nodes.push(node);
  }
  const byProject = new Map<string, ExportItem[]>();
  for (const item of items) {
    let list = byProject.get(item.projectId);
    if (!list) {
      byProject.set(item.projectId, (list = []));
      const owner = owners.get(item.projectId);
      const thumb = fitThumb(0, 0);
      nodes.push({
        id: `project:${item.projectId}`,
        type: "project",
        label: item.projectName,
        projectName: item.projectName,
        projectId: item.projectId,
        trovelOwnerId: owner?.ownerId ?? null,
        trovelOwnerName: owner?.name ?? null,
        thumbWidth: thumb.width,
        thumbHeight: thumb.height,
        x: 0,
        y: 0,
      });
      if (owner)
        links.push({ type: "owner-project", source: `owner:${owner.ownerId}`, target: `project:${item.projectId}` });
    }
    list.push(item);
    const format = findFormat(item.formatId);
    const badges = badgePlatformsOf(item.formatId);
    nodes.push({
      id: item.id,
      type: "export",
      label: item.formatLabel,
      projectId: item.projectId,
      projectName: item.projectName,
      trovelOwnerId: item.trovelOwnerId,
      trovelOwnerName: item.trovelOwnerName,
      clipIndex: item.clipIndex,
      formatId: item.formatId,
      platform: format?.platform,
      badgePlatforms: badges,
      exportStatus: exportStatusOf(item),
      exportItem: item,
      x: 0,
      y: 0,
    });
    links.push({ type: "project-export", source: `project:${item.projectId}`, target: item.id });
  }
  for (const node of nodes) {
    if (node.type !== "project") continue;
    const rep = representativeExport(byProject.get(node.projectId!) ?? []);
    const thumb = fitThumb(rep?.width ?? 0, rep?.height ?? 0);
    node.thumbWidth = thumb.width;
    node.thumbHeight = thumb.height;
  }
  const model = { nodes, links };
  applyInitialLayout(model);
  return model;
}

// ---- seeded layout ----

// The seed is a 31-multiplier string hash of the sorted node ids, so the
// same set of nodes always starts from the same picture.
export function layoutSeed(ids: string[]): number {
  const text = [...ids].sort().join("|");
  let hash = 0;
  for (let i = 0; i < text.length; i++) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  return hash === 0 ? 1 : hash;
}

// A linear congruential generator over 32 bits.
export function seededRandom(seed: number) {
  let state = seed >>> 0;
  const draw = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967295;
  };
  return { draw, between: (a: number, b: number) => a + draw() * (b - a) };
}

export function applyInitialLayout(model: GraphModel): void {
  const rng = seededRandom(layoutSeed(model.nodes.map((n) => n.id)));
  const TAU = Math.PI * 2;
  const base = rng.draw() * TAU;
  const exportsOf = new Map<string, GraphNode[]>();
  for (const n of model.nodes) {
    if (n.type !== "export") continue;
    let list = exportsOf.get(n.projectId!);
    if (!list) exportsOf.set(n.projectId!, (list = []));
    list.push(n);
  }
  const placeExports = (project: GraphNode) => {
    const list = exportsOf.get(project.projectId!) ?? [];
    const n = list.length;
    list.forEach((e, l) => {
      const jitter = n > 1 ? rng.between(-0.35, 0.35) : rng.draw() * TAU;
      const angle = (TAU * l) / n - Math.PI / 2 + jitter;
      const distance = 155 * rng.between(0.82, 1.18);
      e.x = project.x + Math.cos(angle) * distance;
      e.y = project.y + Math.sin(angle) * distance;
    });
  };
  const owners = model.nodes.filter((n) => n.type === "owner");
  const projects = model.nodes.filter((n) => n.type === "project");
  const k = owners.length;
  owners.forEach((owner, u) => {
    const angle = k > 1 ? (TAU * u) / k + base : rng.draw() * TAU;
    const radius = k > 1 ? 520 * rng.between(0.82, 1.12) : 520 * rng.between(0.28, 0.55);
    owner.x = Math.cos(angle) * radius;
    owner.y = Math.sin(angle) * radius;
    const mine = projects.filter((p) => p.trovelOwnerId === owner.ownerId);
    const m = mine.length;
    mine.forEach((project, v) => {
      const a = m > 1 ? (TAU * v) / m + rng.between(-0.45, 0.45) : rng.draw() * TAU;
      const distance = 130 * rng.between(0.78, 1.28);
      project.x = owner.x + Math.cos(a) * distance;
      project.y = owner.y + Math.sin(a) * distance;
      placeExports(project);
    });
  });
  const loose = projects.filter((p) => !p.trovelOwnerId);
  const kl = loose.length;
  loose.forEach((project, u) => {
    const angle = kl > 1 ? (TAU * u) / kl + base : rng.draw() * TAU;
    const radius = 360 * rng.between(0.75, 1.15);
    project.x = Math.cos(angle) * radius;
    project.y = Math.sin(angle) * radius;
    placeExports(project);
  });
}

// ---- selection ----

export type Selection =
  | { kind: "none" }
  | { kind: "owner"; ownerId: string }
  | { kind: "project"; projectId: string }
  | { kind: "export"; exportId: string };

export function selectionFor(id: string | null | undefined, type?: string): Selection {
  if (!id) return { kind: "none" };
  if (type === "owner" || id.startsWith("owner:")) return { kind: "owner", ownerId: id.replace(/^owner:/, "") };
  if (type === "project" || id.startsWith("project:"))
    return { kind: "project", projectId: id.replace(/^project:/, "") };
  return { kind: "export", exportId: id };
}

export function withPublish(items: ExportItem[], exportId: string, record: PublishRecord): ExportItem[] {
  return items.map((item) =>
    item.id === exportId
      ? { ...item, publishes: [...item.publishes.filter((p) => p.platform !== record.platform), record] }
      : item,
  );
}

// ---- shared text helpers ----

export interface TranscriptParagraph {
  timestamp: string;
  text: string;
}

function timeOf(stamp: string): number | null {
  const parts = stamp.split(":");
  if (parts.length < 2 || parts.length > 3 || parts.some((p) => !/^\d+$/.test(p))) return null;
  const n = parts.map(Number);
  return n.length === 2 ? n[0] * 60 + n[1] : n[0] * 3600 + n[1] * 60 + n[2];
}

export function transcriptParagraphs(text: string): TranscriptParagraph[] {
  const out: TranscriptParagraph[] = [];
  let current: TranscriptParagraph | null = null;
  let previous: number | null = null;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    const match = /^\[([^\]]*)\]\s+(.+)$/.exec(line);
    if (!match) continue;
    const [, stamp, body] = match;
    const time = timeOf(stamp);
    if (!current || (time !== null && previous !== null && time - previous >= 4)) {
      current = { timestamp: stamp, text: body };
      out.push(current);
    } else current.text += " " + body;
    if (/[.!?]$/.test(body)) current = null;
    if (time !== null) previous = time;
  }
  return out;
}
