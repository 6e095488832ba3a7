// The publish tab: every export on the publish map beside the panel of the
// selected node, with the publish dialogs.
import { Box, Button, CircularProgress, Typography } from "@mui/material";
import { useCallback, useEffect, useEffectEvent, useState } from "react";
import { isOnlineSession, useAuthStore } from "../../account/auth-store";
import { invoke } from "../../host/host";
import { refreshAllIntegrations } from "../../social/social";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { useAvailableChannels, useOwners } from "../owners/owners-store";
import { TabTitle } from "../widgets";
import { effectiveAgentPrompt } from "./agent-setup";
import { buildMcpConfigSnippet } from "../mcp-snippet";
import { ExportPanel, type SocialFields } from "./ExportPanel";
import { isEditableTarget } from "../../widgets/text";
import { OwnerPanel } from "./OwnerPanel";
import { ProjectPanel } from "./ProjectPanel";
import { PublishDialogs } from "./PublishDialog";
import { PublishGraph } from "./PublishGraph";
import { SplitView } from "./SplitView";
import { usePublishFlow } from "./usePublishFlow";
import { usePublishMap } from "./usePublishMap";

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function copy(value: string, done: string) {
  try {
    await navigator.clipboard.writeText(value);
    notify.success(done);
  } catch {
    notify.error("Clipboard copy failed");
  }
}

export default function PublishTab() {
  const { theme } = useTheme();
  const map = usePublishMap();
  const { owners, assignProjectOwner } = useOwners();
  const online = useAuthStore(isOnlineSession);
  const available = useAvailableChannels();
  const [mcp, setMcp] = useState({ url: "", path: "" });
  // The export a first Delete armed; selecting another disarms.
  const [armedId, setArmedId] = useState<string | null>(null);
  const disarm = useCallback(() => setArmedId(null), []);
  const { refresh, updateItemPublishStatus, updateItemSocial, selectNode, selectExport } = map;
  const flow = usePublishFlow({
    available,
    onRecord: updateItemPublishStatus,
    refresh: () => void refresh({ purge: false }),
  });

  useEffect(() => {
    if (online) void refreshAllIntegrations();
  }, [online]);

  useEffect(() => {
    invoke<string>("get_halvex_mcp_http_url").then(
      (url) => setMcp((m) => ({ ...m, url })),
      (error) => notify.warning("Local HTTP server unavailable", text(error)),
    );
    invoke<string>("get_halvex_mcp_path").then(
      (path) => setMcp((m) => ({ ...m, path })),
      () => {},
    );
  }, []);

  const deleteExport = useCallback(
    async (exportId: string) => {
      try {
        await invoke("trovel_export_delete", { exportId });
        notify.success("Export removed", "The export was removed from the publish map.");
        disarm();
        selectNode(null);
      } catch (error) {
        notify.error("Delete failed", text(error) || "Could not remove export.");
        disarm();
        throw error;
      }
    },
    [selectNode, disarm],
  );

  // Delete pressed twice removes the selected export; Escape disarms.
  const selected = map.selectedExportId;
  const armed = !!selected && armedId === selected;
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (!selected || isEditableTarget(e.target) || isEditableTarget(document.activeElement)) return;
    if (e.key === "Delete") {
      e.preventDefault();
      if (!armed) setArmedId(selected);
      else void deleteExport(selected).catch(() => {});
    } else if (e.key === "Escape" && armed) disarm();
  });
  useEffect(() => {
    if (!selected) return;
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [selected]);

  const onMetadataSaved = useCallback(
    (exportId: string, fields: SocialFields) => {
      updateItemSocial(exportId, fields);
      void refresh({ purge: false });
    },
    [updateItemSocial, refresh],
  );

  const assign = useCallback(
    (projectId: string, ownerId: string | null) => {
      assignProjectOwner(projectId, ownerId).catch((error) => notify.error("Could not assign owner", text(error)));
    },
    [assignProjectOwner],
  );

  let detail;
  if (map.selection.kind === "export")
    detail = (
      <ExportPanel
        item={map.selectedItem}
        result={map.selectedResult}
        mediaLoading={map.mediaLoading}
        onMetadataSaved={onMetadataSaved}
        onDelete={deleteExport}
        onDeleteInteraction={disarm}
        onBack={(projectId) => selectNode(`project:${projectId}`, "project")}
      />
    );
  else if (map.selection.kind === "owner") detail = <OwnerPanel ownerId={map.selectedOwnerId} owners={owners} />;
  else
    detail = (
      <ProjectPanel
        project={map.selectedProject}
        owners={owners}
        canPublish={online}
        preparingKey={flow.preparingKey}
        publishingKeys={flow.publishingKeys}
        onPublish={(item, platform) => void flow.open(item, platform)}
        onSelectExport={selectExport}
        onAssignOwner={assign}
      />
    );

  return (
    <Box data-testid="publish-tab">
      <Box sx={{ display: "flex", alignItems: "center", gap: 1, mb: 2, flexWrap: "wrap" }}>
        <TabTitle style={{ flex: 1 }}>Publish map</TabTitle>
        <Button
          variant="outlined"
          size="small"
          onClick={() => void copy(effectiveAgentPrompt(), "Agent prompt copied")}
        >
          Copy "fill all metadata" agent prompt
        </Button>
        <Button
          variant="outlined"
          size="small"
          onClick={() =>
            void copy(buildMcpConfigSnippet({ stdioPath: mcp.path, httpUrl: mcp.url }), "MCP config copied")
          }
        >
          Copy MCP config
        </Button>
      </Box>
      {map.loading && map.items.length === 0 ? (
        <Box sx={{ display: "flex", justifyContent: "center", p: 6 }}>
          <CircularProgress />
        </Box>
      ) : map.items.length === 0 ? (
        <Box sx={{ border: `1px dashed ${theme.border.primary}`, borderRadius: 2, p: 4, textAlign: "center" }}>
          <Typography sx={{ fontWeight: 600 }}>No exports yet</Typography>
          <Typography sx={{ color: theme.text.muted }}>
            Export clips from a project session to see them on the publish map.
          </Typography>
        </Box>
      ) : (
        <SplitView
          graph={
            <PublishGraph
              graph={map.graphData}
              items={map.items}
              selectedExportId={map.selectedExportId}
              selectedProjectId={map.selectedProjectId}
              selectedOwnerId={map.selectedOwnerId}
              onNodeClick={selectNode}
              deleteArmed={armed}
              onCancelDelete={disarm}
              inSplit
            />
          }
          detail={detail}
        />
      )}
      <PublishDialogs flow={flow} />
    </Box>
  );
}
