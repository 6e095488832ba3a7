// The selected export: preview, where it is published, its transcript, its
// social texts and deletion.
import { Box, Button, CircularProgress, TextField, Typography } from "@mui/material";
import { Folder } from "lucide-react";
import { useEffect, useEffectEvent, useState } from "react";
import { invoke } from "../../host/host";
import { openExternal } from "../../host/shell-services";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { subscribeExportsChanged } from "../change-notices";
import { badgePlatformsOf, findFormat, inAppTargetsOf } from "./formats";
import type { ExportResult } from "./media";
import {
  emptyFieldCount,
  hasSucceeded,
  otherPublishes,
  platformLabel,
  publishRecordOf,
  transcriptParagraphs,
  type ExportItem,
} from "./model";
import { PlatformLogo } from "../owners/PlatformLogo";
import { SlideToDelete } from "./SlideToDelete";
import { releaseWhenRemoved } from "../../shared/video";

export type SocialFields = { socialTitle: string; socialDescription: string; socialHashtags: string };

export const fieldsOf = (r: {
  socialTitle?: string | null;
  socialDescription?: string | null;
  socialHashtags?: string | null;
}): SocialFields => ({
  socialTitle: r.socialTitle ?? "",
  socialDescription: r.socialDescription ?? "",
  socialHashtags: r.socialHashtags ?? "",
});

const sameFields = (a: SocialFields, b: SocialFields) =>
  a.socialTitle === b.socialTitle &&
  a.socialDescription === b.socialDescription &&
  a.socialHashtags === b.socialHashtags;

export async function revealExport(projectId: string, fileName: string): Promise<void> {
  try {
    await invoke("reveal_trovel_export_in_folder", { projectId, fileName });
  } catch (error) {
    notify.error(
      "Reveal in folder failed",
      (error instanceof Error ? error.message : typeof error === "string" ? error : "") ||
        "Could not reveal the export file.",
    );
  }
}

export function RevealButton({ item, disabled }: { item: ExportItem; disabled?: boolean }) {
  return (
    <Button
      fullWidth
      variant="outlined"
      startIcon={<Folder size={16} />}
      disabled={disabled}
      onClick={() => void revealExport(item.projectId, item.fileName)}
    >
      Reveal in folder
    </Button>
  );
}

export function TranscriptView({ timestamped, plain }: { timestamped: string; plain: string }) {
  const { theme } = useTheme();
  const paragraphs = timestamped ? transcriptParagraphs(timestamped) : [];
  if (paragraphs.length)
    return (
      <Box sx={{ fontSize: 13 }}>
        {paragraphs.map((p, i) => (
          <span key={i}>
            <Box component="span" sx={{ fontFamily: "monospace", fontSize: 11, color: theme.text.muted }}>
              [{p.timestamp}]
            </Box>{" "}
            {p.text}{" "}
          </span>
        ))}
      </Box>
    );
  if (plain) return <Box sx={{ fontSize: 13 }}>{plain}</Box>;
  return (
    <Box sx={{ fontSize: 13, fontStyle: "italic", color: theme.text.muted }}>No transcript saved for this export.</Box>
  );
}

export interface ExportPanelProps {
  item: ExportItem | null;
  result: ExportResult | null;
  mediaLoading: boolean;
  onMetadataSaved: (exportId: string, fields: SocialFields) => void;
  onDelete: (exportId: string) => Promise<void>;
  onDeleteInteraction: () => void;
  onBack: (projectId: string) => void;
}

export function ExportPanel({
  item,
  result,
  mediaLoading,
  onMetadataSaved,
  onDelete,
  onDeleteInteraction,
  onBack,
}: ExportPanelProps) {
  const { theme } = useTheme();
  const [fields, setFields] = useState<SocialFields>({ socialTitle: "", socialDescription: "", socialHashtags: "" });
  const [saving, setSaving] = useState(false);
  const base = result ? fieldsOf(result) : null;
  // Another export, or new stored texts, start the fields over.
  const shown = result
    ? JSON.stringify([result.id, result.socialTitle, result.socialDescription, result.socialHashtags])
    : null;
  const [fieldsOfShown, setFieldsOfShown] = useState<string | null>(null);
  if (fieldsOfShown !== shown) {
    setFieldsOfShown(shown);
    if (base) setFields(base);
  }
  const editable = !!item && inAppTargetsOf(item.formatId).length > 0;
  const dirty = !!base && !sameFields(base, fields);

  // An agent's change shows without a reload while nothing is being edited.
  const live = useEffectEvent(() => ({ editable, dirty, saving, base, id: result?.id }));
  useEffect(() => {
    if (!result?.id) return;
    return subscribeExportsChanged((event) => {
      const s = live();
      if (!s.editable || s.dirty || s.saving || !s.id) return;
      if (event.exportId && event.exportId !== s.id) return;
      const id = s.id;
      invoke<SocialFields>("trovel_export_get", { exportId: id })
        .then((row) => {
          const next = fieldsOf(row);
          const now = live();
          if (now.id !== id || !now.base || sameFields(next, now.base)) return;
          onMetadataSaved(id, next);
          setFields(next);
        })
        .catch(() => {});
    });
  }, [result?.id, onMetadataSaved]);

  if (!item || !result)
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
        Select an export node on the map to preview and edit metadata.
      </Box>
    );

  const format = findFormat(item.formatId);
  const logos = badgePlatformsOf(item.formatId);
  const missing = !mediaLoading && result.isMissing;
  const published = [
    ...inAppTargetsOf(item.formatId)
      .filter((p) => hasSucceeded(item, p))
      .map((p) => ({ platform: p, record: publishRecordOf(item, p)! })),
    ...otherPublishes(item).map((r) => ({ platform: r.platform, record: r })),
  ];
  const empty = emptyFieldCount(fields);

  const save = async () => {
    setSaving(true);
    try {
      const row = await invoke<SocialFields>("trovel_export_patch_social", {
        exportId: item.id,
        patch: fields,
        mode: "overwrite",
      });
      const next = fieldsOf(row);
      onMetadataSaved(item.id, next);
      setFields(next);
      notify.success("Export metadata saved");
    } catch (error) {
      notify.error(
        (error instanceof Error ? error.message : typeof error === "string" ? error : "") || "Failed to save metadata",
      );
    } finally {
      setSaving(false);
    }
  };

  const field = (key: keyof SocialFields, label: string, multiline = false) => (
    <TextField
      fullWidth
      size="small"
      label={label}
      value={fields[key]}
      multiline={multiline}
      minRows={multiline ? 3 : undefined}
      disabled={!editable}
      slotProps={{ input: { readOnly: !editable } }}
      onChange={(e) => setFields((f) => ({ ...f, [key]: e.target.value }))}
      sx={{ mt: 1.5 }}
    />
  );

  return (
    <Box data-testid="export-panel" sx={{ display: "flex", flexDirection: "column", gap: 1.5 }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
        {format && logos.map((p) => <PlatformLogo key={p} platform={p} size={28} />)}
        <Box sx={{ flex: 1, minWidth: 0 }}>
          <Typography
            sx={{
              fontWeight: 600,
              display: "-webkit-box",
              WebkitLineClamp: 2,
              WebkitBoxOrient: "vertical",
              overflow: "hidden",
            }}
          >
            {item.projectName}
          </Typography>
          <Typography sx={{ fontSize: 13, color: theme.text.muted }}>
            Clip {item.clipIndex + 1}
            {format ? "" : ` · ${item.formatLabel}`}
          </Typography>
        </Box>
        <Button size="small" aria-label="Back to project" onClick={() => onBack(item.projectId)}>
          Back
        </Button>
      </Box>
      <RevealButton item={item} disabled={missing} />
      {published.map(({ platform, record }) => (
        <Box
          key={platform}
          sx={{
            display: "flex",
            alignItems: "center",
            gap: 1,
            p: 1,
            borderRadius: 1,
            bgcolor: "rgba(34, 197, 94, 0.12)",
            color: "#22c55e",
          }}
        >
          <Typography sx={{ flex: 1, fontSize: 13 }}>Published to {platformLabel(platform, item.formatId)}</Typography>
          {record.watchUrl && (
            <Button size="small" onClick={() => void openExternal(record.watchUrl!)}>
              Open
            </Button>
          )}
        </Box>
      ))}
      {mediaLoading ? (
        <Box sx={{ bgcolor: "#000", minHeight: 180, display: "flex", alignItems: "center", justifyContent: "center" }}>
          <CircularProgress size={24} />
        </Box>
      ) : missing ? (
        <Box
          sx={{
            bgcolor: "#000",
            minHeight: 180,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            color: "#fff",
          }}
        >
          Export file not found on disk.
        </Box>
      ) : (
        <video
          ref={releaseWhenRemoved}
          src={result.previewUrl}
          controls
          playsInline
          preload="metadata"
          style={{ maxHeight: "50vh", width: "100%", background: "#000", objectFit: "contain" }}
        />
      )}
      <Box>
        <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
          <Typography sx={{ fontWeight: 600 }}>Export metadata</Typography>
          {editable && empty > 0 && <Typography sx={{ fontSize: 12, color: "#f97316" }}>{empty} empty</Typography>}
        </Box>
        <Typography sx={{ mt: 1, fontSize: 13, fontWeight: 600 }}>Transcript</Typography>
        <TranscriptView timestamped={result.transcriptTimestamped} plain={result.transcriptPlain} />
        {field("socialTitle", "Title")}
        {field("socialDescription", "Description", true)}
        {field("socialHashtags", "Hashtags")}
        <Box sx={{ display: "flex", gap: 1, mt: 1.5 }}>
          {editable && (
            <Button variant="contained" disabled={!dirty || saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save"}
            </Button>
          )}
          <Button
            variant="outlined"
            onClick={() =>
              navigator.clipboard.writeText(item.id).then(
                () => notify.success("Export ID copied"),
                () => notify.error("Clipboard copy failed"),
              )
            }
          >
            Copy export ID
          </Button>
        </Box>
      </Box>
      <Box sx={{ borderTop: `1px solid ${theme.border.primary}`, pt: 2 }}>
        <SlideToDelete
          disabled={mediaLoading || missing}
          onStart={onDeleteInteraction}
          onConfirm={() => onDelete(item.id)}
        />
      </Box>
    </Box>
  );
}
