// The publish map's state for one visit of the tab: the export items with
// their refresh rules, the graph, the selection and the selected export's
// media.
import { useCallback, useEffect, useEffectEvent, useMemo, useState } from "react";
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
  // The selected export's file as resolved for its key (id, file name and
  // project); loading until the answer for the current key is in.
  const [media, setMedia] = useState<{ id: string; key: string; media: ResolvedMedia } | null>(null);

  // The list again (after the purge of exports whose file is gone); a list
  // whose items keep their signatures keeps the shown one, so the map does
  // not move.
  const load = useCallback(
    (purge: boolean) =>
      (purge
        ? invoke("trovel_exports_purge_missing", { projectId: null }).catch((error: unknown) =>
            console.error("publish-map: purge missing exports failed", error),
          )
        : Promise.resolve()
      )
        .then(() => invoke<ExportItem[]>("trovel_exports_list_all", { projectId: null }))
        .then(
          (next) => {
            const list = Array.isArray(next) ? next : [];
            setItems((old) => (sameItems(old, list) ? old : list));
          },
          (error: unknown) => {
            console.error("publish-map: refresh failed", error);
            setItems([]);
          },
        )
        .then(() => setLoading(false)),
    [],
  );
  const refresh = useCallback(
    async ({ spinner = false, purge = true }: RefreshOptions = {}) => {
      if (spinner) setLoading(true);
      await load(purge);
    },
    [load],
  );

  // The first load shows the spinner the state starts with.
  useEffect(() => {
    void load(true);
    const quiet = () => void load(false);
    const offExports = subscribeExportsChanged(quiet);
    const offOwners = subscribeOwnersChanged(quiet);
    window.addEventListener("focus", quiet);
    return () => {
      offExports();
      offOwners();
      window.removeEventListener("focus", quiet);
    };
  }, [load]);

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
  const resolveSelected = useEffectEvent((live: () => boolean) => {
    if (!selectedItem) return;
    const { id } = selectedItem;
    const key = mediaKey;
    resolveExportMedia(selectedItem)
      .then((m) => live() && setMedia({ id, key, media: m }))
      .catch(() => live() && setMedia({ id, key, media: MISSING_MEDIA }));
  });
  useEffect(() => {
    let live = true;
    resolveSelected(() => live);
    return () => {
      live = false;
    };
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
    mediaLoading: !!selectedItem && media?.key !== mediaKey,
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
