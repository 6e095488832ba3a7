// Owner channels against the user's connected accounts: which stored
// channel still points at a connected account, the rows of the channel
// chooser, and the removals and saves that turn one set into another.
import type { Connection } from "../../social/social-service";
import { platformName } from "../../widgets/platforms";

export interface Owner {
  id: string;
  name: string;
  avatarUrl?: string | null;
  notes?: string | null;
  createdAt?: string;
  updatedAt?: string;
  channelCount?: number;
  projectCount?: number;
}

export interface StoredChannel {
  id: string;
  ownerId: string;
  platform: string;
  externalId: string;
  displayName: string;
  createdAt?: string;
  updatedAt?: string;
}

export interface AvailableChannel {
  platform: string;
  connectionId: string;
  externalId: string;
  displayName: string;
  connection: Connection;
}

export const CHANNEL_PLATFORMS = ["facebook", "instagram", "threads", "tiktok", "x"] as const;

const connectionIdOf = (c: Connection): string => String(c.id ?? c.connectionId ?? "");
const externalOf = (c: Connection): string => String((c.externalAccountId as string | undefined) || connectionIdOf(c));

export function availableChannels(youtube: Connection[], others: Record<string, Connection[]>): AvailableChannel[] {
  const make =
    (platform: string, fallback: string) =>
    (c: Connection): AvailableChannel => ({
      platform,
      connectionId: connectionIdOf(c),
      externalId: externalOf(c),
      displayName: (c.displayName ?? "").trim() || fallback,
      connection: c,
    });
  return [
    ...youtube.map(make("youtube", "YouTube")),
    ...CHANNEL_PLATFORMS.flatMap((p) => (others[p] ?? []).map(make(p, p))),
  ];
}

export const channelKey = (c: { platform: string; externalId: string }): string => `${c.platform}:${c.externalId}`;

export const matchesStored = (a: AvailableChannel, s: StoredChannel): boolean =>
  a.platform === s.platform && (a.externalId === s.externalId || a.connectionId === s.externalId);

export interface LinkedRow {
  stored: StoredChannel;
  status: "available" | "unavailable";
  displayName: string;
  available?: AvailableChannel;
}

export function linkedRows(stored: StoredChannel[], available: AvailableChannel[]): LinkedRow[] {
  return stored.map((s) => {
    const a = available.find((c) => matchesStored(c, s));
    return a
      ? { stored: s, status: "available", displayName: a.displayName, available: a }
      : { stored: s, status: "unavailable", displayName: s.displayName };
  });
}

export interface ChooserRow {
  key: string;
  platform: string;
  displayName: string;
  status: "available" | "unavailable";
  linked: boolean;
  available?: AvailableChannel;
  stored?: StoredChannel;
}

export function chooserRows(stored: StoredChannel[], available: AvailableChannel[]): ChooserRow[] {
  const rows: ChooserRow[] = available.map((a) => ({
    key: channelKey(a),
    platform: a.platform,
    displayName: a.displayName,
    status: "available",
    linked: stored.some((s) => matchesStored(a, s)),
    available: a,
  }));
  for (const s of stored) {
    if (available.some((a) => matchesStored(a, s))) continue;
    rows.push({
      key: `orphan:${s.id}`,
      platform: s.platform,
      displayName: s.displayName,
      status: "unavailable",
      linked: true,
      stored: s,
    });
  }
  return rows.sort((a, b) => platformName(a.platform).localeCompare(platformName(b.platform)));
}

// One channel per platform: choosing a row replaces the chosen row of its
// platform; choosing a chosen row drops it.
export function toggleKey(selected: string[], row: ChooserRow): string[] {
  if (selected.includes(row.key)) return selected.filter((k) => k !== row.key);
  return [...selected.filter((k) => !k.startsWith(`${row.platform}:`)), row.key];
}

export interface ChannelDraft {
  platform: string;
  externalId: string;
  displayName: string;
}

export interface ChannelPlan {
  remove: StoredChannel[];
  add: ChannelDraft[];
}

export function planChannels(stored: StoredChannel[], desired: ChannelDraft[]): ChannelPlan {
  const storedBy = new Map<string, StoredChannel>();
  for (const s of stored) storedBy.set(s.platform, s);
  const desiredBy = new Map<string, ChannelDraft>();
  for (const d of desired) desiredBy.set(d.platform, d);
  const remove = stored.filter((s) => {
    const d = desiredBy.get(s.platform);
    return !d || d.externalId !== s.externalId;
  });
  const add = [...desiredBy.values()].filter((d) => {
    const s = storedBy.get(d.platform);
    return !s || s.externalId !== d.externalId;
  });
  return { remove, add };
}

// Whether an owner's channel of a platform can publish now, and with which
// connected account.
export interface ChannelReadiness {
  connected: boolean;
  accountLabel: string | null;
  accountConnections: Connection[];
  ownerChannelLabel: string | null;
}

export function channelReadiness(
  stored: StoredChannel[],
  platform: string,
  available: AvailableChannel[],
  connectionsOf: (platform: string) => Connection[],
): ChannelReadiness {
  const channel = stored.find((s) => s.platform === platform);
  if (!channel) return { connected: false, accountLabel: null, accountConnections: [], ownerChannelLabel: null };
  const match = available.find((a) => matchesStored(a, channel));
  const connections = connectionsOf(platform);
  const account =
    (match && connections.find((c) => connectionIdOf(c) === match.connectionId)) ||
    connections.find((c) => externalOf(c) === channel.externalId || connectionIdOf(c) === channel.externalId);
  if (account) {
    const label = (account.displayName || "").trim() || channel.displayName;
    return { connected: true, accountLabel: label, accountConnections: [account], ownerChannelLabel: label };
  }
  return {
    connected: false,
    accountLabel: channel.displayName,
    accountConnections: [],
    ownerChannelLabel: channel.displayName,
  };
}

export function channelHint(readiness: ChannelReadiness, platform: string): string {
  if (!readiness.ownerChannelLabel && readiness.accountConnections.length === 0)
    return `Link a ${platformName(platform)} channel for this owner in the Owners tab.`;
  return `${readiness.ownerChannelLabel || "The linked channel"} is not connected. Reconnect it in Integrations or update Manage channels.`;
}
