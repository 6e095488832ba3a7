// The publish map's state for one visit of the tab: the export items with
// their refresh rules, the graph, the selection and the selected export's
// media.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../../host/host";
import { subscribeExportsChanged, subscribeOwnersChanged } from "../change-notices";
import { buildResult, MISSING_MEDIA, resolveExportMedia, type ExportResult, type ResolvedMedia } from "./media";
import { findFormat } from "./formats";
import {
  buildGraph,
  sameItems,
  selectionFor,
  withPublish,
  type ExportItem,
  type PublishRecord,
  type Selection,
} from "./model";

export interface RefreshOptions {
  spinner?: boolean;
  purge?: boolean;
}

export function usePublishMap() {
  const [items, setItems] = useState<ExportItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [selection, setSelection] = useState<Selection>({ kind: "none" });
  const [media, setMedia] = useState<{ id: string; media: ResolvedMedia } | null>(null);
  const [mediaLoading, setMediaLoading] = useState(false);
  const itemsRef = useRef(items);
  itemsRef.current = items;

  const refresh = useCallback(async ({ spinner = false, purge = true }: RefreshOptions = {}) => {
    if (spinner) setLoading(true);
    if (purge) {
      try {
        await invoke("trovel_exports_purge_missing", { projectId: null });
      } catch (error) {
        console.error("publish-map: purge missing exports failed", error);
      }
    }
    try {
      const next = await invoke<ExportItem[]>("trovel_exports_list_all", { projectId: null });
      const list = Array.isArray(next) ? next : [];
      if (!sameItems(itemsRef.current, list)) setItems(list);
    } catch (error) {
      console.error("publish-map: refresh failed", error);
      setItems([]);
    } finally {
      if (spinner) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh({ spinner: true, purge: true });
    const quiet = () => void refresh({ purge: false });
    const offExports = subscribeExportsChanged(quiet);
    const offOwners = subscribeOwnersChanged(quiet);
    window.addEventListener("focus", quiet);
    return () => {
      offExports();
      offOwners();
      window.removeEventListener("focus", quiet);
    };
  }, [refresh]);

  const graphData = useMemo(() => buildGraph(items), [items]);

  const selectedExportId = selection.kind === "export" ? selection.exportId : null;
  const selectedProjectId = selection.kind === "project" ? selection.projectId : null;
  const selectedOwnerId = selection.kind === "owner" ? selection.ownerId : null;
  const selectedItem = selectedExportId ? (items.find((i) => i.id === selectedExportId) ?? null) : null;

  const selectedProject = useMemo(() => {
    if (!selectedProjectId) return null;
    const list = items.filter((i) => i.projectId === selectedProjectId);
    if (!list.length) return null;
    const first = list[0];
    return {
      projectId: first.projectId,
      projectName: first.projectName,
      trovelOwnerId: first.trovelOwnerId,
      trovelOwnerName: first.trovelOwnerName,
      exports: list,
    };
  }, [items, selectedProjectId]);

  // Resolve the selected export's file; late answers for another export
  // are dropped.
  const mediaKey = selectedItem ? `${selectedItem.id}\0${selectedItem.fileName}\0${selectedItem.projectId}` : "";
  useEffect(() => {
    if (!selectedItem) return;
    let live = true;
    setMediaLoading(true);
    resolveExportMedia(selectedItem)
      .then((m) => live && setMedia({ id: selectedItem.id, media: m }))
      .catch(() => live && setMedia({ id: selectedItem.id, media: MISSING_MEDIA }))
      .finally(() => live && setMediaLoading(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mediaKey]);

  // The result follows the item's texts with the same media.
  const selectedResult: ExportResult | null = useMemo(() => {
    if (!selectedItem) return null;
    const resolved = media && media.id === selectedItem.id ? media.media : MISSING_MEDIA;
    return buildResult(selectedItem, resolved, findFormat(selectedItem.formatId)?.platform);
  }, [selectedItem, media]);

  const selectNode = useCallback((id: string | null, type?: string) => setSelection(selectionFor(id, type)), []);
  const selectExport = useCallback((id: string) => setSelection({ kind: "export", exportId: id }), []);
  const updateItemPublishStatus = useCallback(
    (exportId: string, record: PublishRecord) => setItems((list) => withPublish(list, exportId, record)),
    [],
  );
  // Takes an export's saved texts into the list at once.
  const updateItemSocial = useCallback(
    (exportId: string, fields: Pick<ExportItem, "socialTitle" | "socialDescription" | "socialHashtags">) =>
      setItems((list) => list.map((i) => (i.id === exportId ? { ...i, ...fields } : i))),
    [],
  );

  return {
    items,
    graphData,
    loading,
    mediaLoading: mediaLoading || (!!selectedItem && media?.id !== selectedItem.id),
    selection,
    selectedExportId,
    selectedProjectId,
    selectedOwnerId,
    selectedItem,
    selectedProject,
    selectedResult,
    selectNode,
    selectExport,
    refresh,
    updateItemPublishStatus,
    updateItemSocial,
  };
}
