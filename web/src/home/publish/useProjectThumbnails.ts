// The map's project pictures: a frame of each project's representative
// export, grabbed one project after another; a newer list cancels the run
// and drops the pictures of projects no longer shown.
import { useEffect, type RefObject } from "react";
import { grabFrame, resolveExportMedia } from "./media";
import { representativeExport, type ExportItem } from "./model";

export function useProjectThumbnails(
  items: readonly ExportItem[],
  thumbsRef: RefObject<Map<string, HTMLCanvasElement>>,
  request: () => void,
) {
  useEffect(() => {
    const thumbs = thumbsRef.current;
    let cancelled = false;
    const byProject = new Map<string, ExportItem[]>();
    for (const item of items) {
      let list = byProject.get(item.projectId);
      if (!list) byProject.set(item.projectId, (list = []));
      list.push(item);
    }
    for (const id of [...thumbs.keys()]) if (!byProject.has(id)) thumbs.delete(id);
    (async () => {
      for (const [projectId, list] of byProject) {
        if (cancelled) return;
        if (thumbs.has(projectId)) continue;
        const rep = representativeExport(list);
        if (!rep) continue;
        try {
          const media = await resolveExportMedia(rep);
          if (cancelled) return;
          if (!media.previewUrl) throw new Error("export file missing");
          const canvas = await grabFrame(media.previewUrl);
          if (cancelled) return;
          if (!canvas) throw new Error("the video has no picture");
          thumbs.set(projectId, canvas);
          request();
        } catch (error) {
          console.warn("publish-graph: project thumbnail failed", projectId, error);
        }
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [items, thumbsRef, request]);
}
