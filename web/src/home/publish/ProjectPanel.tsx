// The selected project: its owner and one publish row per export.
import { Box, Button, Chip, CircularProgress, MenuItem, Select, Typography } from "@mui/material";
import { Check, Play } from "lucide-react";
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { openExternal } from "../../host/shell-services";
import { useTheme } from "../../theme/ThemeProvider";
import {
  channelHint,
  channelReadiness,
  type ChannelReadiness,
  type Owner,
  type StoredChannel,
} from "../owners/channels";
import { connectionsFor, ownerCommands, useAvailableChannels } from "../owners/owners-store";
import { PlatformLogo } from "../owners/PlatformLogo";
import { badgePlatformsOf, inAppTargetsOf } from "./formats";
import { grabFrame, resolveExportMedia } from "./media";
import {
  hasSucceeded,
  isFullyPublished,
  isRecentlyPending,
  otherPublishes,
  platformLabel,
  projectExportOrder,
  publishRecordOf,
  type ExportItem,
} from "./model";
import { RevealButton } from "./ExportPanel";

export interface SelectedProject {
  projectId: string;
  projectName: string;
  trovelOwnerId: string | null;
  trovelOwnerName: string | null;
  exports: ExportItem[];
}

export interface ProjectPanelProps {
  project: SelectedProject | null;
  owners: Owner[];
  canPublish: boolean;
  preparingKey: string | null;
  publishingKeys: Set<string>;
  onPublish: (item: ExportItem, platform: string) => void;
  onSelectExport: (id: string) => void;
  onAssignOwner: (projectId: string, ownerId: string | null) => void;
}

// Thumbnails of the listed exports, grabbed once per export for the panel's
// life. A frame is kept as the canvas it was grabbed into: its pixels come
// from the media server, another origin than the page, so the canvas cannot
// be read back (toDataURL throws); it is only drawn onto the tile.
function useExportThumbs(items: ExportItem[]) {
  // The exports already tried, and the frames grabbed for them.
  const tried = useRef(new Set<string>());
  const [frames, setFrames] = useState<ReadonlyMap<string, HTMLCanvasElement | null>>(new Map());
  const ids = items.map((i) => i.id).join(",");
  // The listed exports when the list of ids changes, not on every new list.
  const listed = useEffectEvent(() => items);
  useEffect(() => {
    let cancelled = false;
    (async () => {
      for (const item of listed()) {
        if (cancelled) return;
        if (tried.current.has(item.id)) continue;
        tried.current.add(item.id);
        try {
          const media = await resolveExportMedia(item);
          if (!media.previewUrl) throw new Error("export file missing");
          const canvas = await grabFrame(media.previewUrl);
          if (!canvas) throw new Error("the video has no picture");
          setFrames((m) => new Map(m).set(item.id, canvas));
        } catch (error) {
          console.warn("publish-export: thumbnail failed", item.id, error);
        }
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [ids]);
  return frames;
}

const TILE_PX = 72;

// A grabbed frame drawn to cover the tile, at the screen's pixel density.
function ThumbCanvas({ frame }: { frame: HTMLCanvasElement }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    const ctx = canvas?.getContext("2d");
    if (!canvas || !ctx || !frame.width || !frame.height) return;
    const size = Math.round(TILE_PX * (window.devicePixelRatio || 1));
    canvas.width = size;
    canvas.height = size;
    const scale = Math.max(size / frame.width, size / frame.height);
    const w = frame.width * scale;
    const h = frame.height * scale;
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, size, size);
    ctx.drawImage(frame, (size - w) / 2, (size - h) / 2, w, h);
  }, [frame]);
  return (
    <canvas
      ref={ref}
      data-testid="export-thumb"
      aria-hidden="true"
      style={{ position: "absolute", inset: 0, width: "100%", height: "100%", borderRadius: "inherit" }}
    />
  );
}

const NO_CHANNELS: StoredChannel[] = [];

// The channels of the owner they were loaded for; none without an owner.
export function useOwnerChannels(ownerId: string | null, owners: Owner[]): StoredChannel[] {
  const [stored, setStored] = useState<{ ownerId: string; list: StoredChannel[] } | null>(null);
  useEffect(() => {
    if (!ownerId) return;
    let live = true;
    ownerCommands
      .loadOwnerChannels(ownerId)
      .then((list) => live && setStored({ ownerId, list }))
      .catch(() => live && setStored({ ownerId, list: [] }));
    return () => {
      live = false;
    };
  }, [ownerId, owners]);
  return ownerId && stored?.ownerId === ownerId ? stored.list : NO_CHANNELS;
}

export function ProjectPanel(props: ProjectPanelProps) {
  const { theme } = useTheme();
  const { project } = props;
  const available = useAvailableChannels();
  const stored = useOwnerChannels(project?.trovelOwnerId ?? null, props.owners);
  const sorted = project ? [...project.exports].sort(projectExportOrder) : [];
  const thumbs = useExportThumbs(sorted);

  if (!project)
    return (
      <Box
        sx={{
          border: `1px dashed ${theme.border.primary}`,
          borderRadius: 2,
          p: 3,
          color: theme.text.muted,
          textAlign: "center",
        }}
      >
        Select the project hub on the map to assign an owner and publish exports.
      </Box>
    );

  const hasOwner = !!project.trovelOwnerId;
  const readiness = (platform: string): ChannelReadiness =>
    channelReadiness(stored, platform, available, connectionsFor);
  const n = project.exports.length;

  return (
    <Box data-testid="project-panel" sx={{ display: "flex", flexDirection: "column", gap: 2 }}>
      <Box>
        <Typography sx={{ fontWeight: 600, fontSize: 18 }}>{project.projectName}</Typography>
        <Typography sx={{ color: theme.text.muted, fontSize: 13 }}>
          {n} {n === 1 ? "export" : "exports"}
        </Typography>
      </Box>
      <Box>
        <Typography sx={{ fontWeight: 600, mb: 0.5 }}>Owner</Typography>
        <Select
          size="small"
          fullWidth
          displayEmpty
          value={project.trovelOwnerId ?? ""}
          inputProps={{ "aria-label": "Owner" }}
          onChange={(e) => props.onAssignOwner(project.projectId, (e.target.value as string) || null)}
        >
          <MenuItem value="">Unassigned</MenuItem>
          {[...props.owners]
            .sort((a, b) => a.name.localeCompare(b.name))
            .map((o) => (
              <MenuItem key={o.id} value={o.id}>
                {o.name}
              </MenuItem>
            ))}
        </Select>
        {!hasOwner && (
          <Typography sx={{ mt: 0.5, fontSize: 13, color: theme.text.muted }}>
            Assign an owner before publishing. Owner channels are configured in the Owners tab.
          </Typography>
        )}
      </Box>
      <Box>
        <Typography sx={{ fontWeight: 600, mb: 1 }}>Publish</Typography>
        {sorted.length === 0 ? (
          <Typography sx={{ color: theme.text.muted }}>No exports for this project yet.</Typography>
        ) : (
          sorted.map((item) => {
            const targets = inAppTargetsOf(item.formatId);
            const firstUnready = hasOwner
              ? targets.find((p) => !hasSucceeded(item, p) && !readiness(p).connected)
              : undefined;
            const thumb = thumbs.get(item.id);
            return (
              <Box
                key={item.id}
                data-testid="publish-row"
                sx={{ display: "flex", gap: 1.5, py: 1.5, borderTop: `1px solid ${theme.border.secondary}` }}
              >
                <Box
                  component="button"
                  type="button"
                  aria-label={`Preview clip ${item.clipIndex + 1}`}
                  onClick={() => props.onSelectExport(item.id)}
                  sx={{
                    position: "relative",
                    width: TILE_PX,
                    height: TILE_PX,
                    p: 0,
                    flexShrink: 0,
                    borderRadius: 1.5,
                    border: "none",
                    cursor: "pointer",
                    bgcolor: "#000",
                    overflow: "hidden",
                    display: "flex",
                    alignItems: "center",
                    justifyContent: "center",
                    color: "#fff",
                  }}
                >
                  {thumb && <ThumbCanvas frame={thumb} />}
                  <Play size={18} style={{ position: "relative" }} />
                </Box>
                <Box sx={{ flex: 1, minWidth: 0, display: "flex", flexDirection: "column", gap: 0.75 }}>
                  <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
                    {badgePlatformsOf(item.formatId).map((p) => (
                      <PlatformLogo key={p} platform={p} size={16} />
                    ))}
                    <Typography sx={{ fontSize: 13, fontWeight: 600 }}>{item.formatLabel}</Typography>
                    <Typography sx={{ fontSize: 13, color: theme.text.muted }}>Clip {item.clipIndex + 1}</Typography>
                  </Box>
                  {targets.map((platform) => {
                    const label = platformLabel(platform, item.formatId);
                    if (hasSucceeded(item, platform)) {
                      const url = publishRecordOf(item, platform)?.watchUrl;
                      return (
                        <Box
                          key={platform}
                          sx={{ display: "flex", alignItems: "center", gap: 0.5, color: "#22c55e", fontSize: 13 }}
                        >
                          <Check size={14} /> {label}{" "}
                          {url ? (
                            <Button size="small" onClick={() => void openExternal(url)}>
                              Open
                            </Button>
                          ) : (
                            "Published"
                          )}
                        </Box>
                      );
                    }
                    const key = `${item.id}:${platform}`;
                    const busy =
                      props.publishingKeys.has(key) || isRecentlyPending(item, platform) || props.preparingKey === key;
                    const disabled = !hasOwner || !props.canPublish || !readiness(platform).connected || busy;
                    return (
                      <Button
                        key={platform}
                        fullWidth
                        size="small"
                        variant="contained"
                        disabled={disabled}
                        startIcon={busy ? <CircularProgress size={12} /> : undefined}
                        onClick={() => props.onPublish(item, platform)}
                      >
                        {busy ? `Publishing to ${label}…` : `Publish to ${label}`}
                      </Button>
                    );
                  })}
                  {otherPublishes(item).map((r) => (
                    <Box
                      key={r.platform}
                      sx={{ display: "flex", alignItems: "center", gap: 0.5, color: "#22c55e", fontSize: 13 }}
                    >
                      <Check size={14} /> {platformLabel(r.platform, item.formatId)}{" "}
                      {r.watchUrl ? (
                        <Button size="small" onClick={() => void openExternal(r.watchUrl!)}>
                          Open
                        </Button>
                      ) : (
                        "Published"
                      )}
                    </Box>
                  ))}
                  {targets.length === 0 && (
                    <>
                      <RevealButton item={item} />
                      <Typography sx={{ fontSize: 12, color: theme.text.muted }}>
                        In-app publishing is available for TikTok and YouTube. Upload this file manually.
                      </Typography>
                    </>
                  )}
                  {targets.length > 0 && !isFullyPublished(item) && item.missingFields.length > 0 && (
                    <Chip
                      size="small"
                      label="Metadata incomplete"
                      aria-label="Complete missing metadata"
                      title="Complete missing metadata"
                      onClick={() => props.onSelectExport(item.id)}
                      sx={{ alignSelf: "flex-start", bgcolor: "#f97316", color: "#fff" }}
                    />
                  )}
                  {firstUnready && (
                    <Typography data-testid="channel-hint" sx={{ fontSize: 12, color: theme.text.muted }}>
                      {platformLabel(firstUnready, item.formatId)}: {channelHint(readiness(firstUnready), firstUnready)}
                    </Typography>
                  )}
                </Box>
              </Box>
            );
          })
        )}
      </Box>
    </Box>
  );
}
