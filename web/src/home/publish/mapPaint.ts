// Painting the publish map: its links and nodes in graph units, and the
// whole map kept drawn at one zoom for panning.
import { drawExports, drawOwner, drawProject, type DrawTheme } from "./draw";
import type { GraphNode } from "./model";
import type { SimLink, SimNode } from "./simulation";
import { releaseCanvas } from "../../shared/drawing";

// A node of the model as the layout moves it: its place is the layout's.
export type MapNode = SimNode & GraphNode;

export interface MapScene {
  nodes: readonly MapNode[];
  links: readonly SimLink[];
  thumbs: ReadonlyMap<string, HTMLCanvasElement>;
  theme: DrawTheme;
  selectedExportId: string | null;
  selectedProjectId: string | null;
  selectedOwnerId: string | null;
  // Counts the changes of the nodes and their pictures.
  version: number;
}

// The largest side, in device pixels, of the drawn map kept for panning.
const LAYER_MAX_PIXELS = 4096;

// Draws the map in graph units onto a context whose transform is set,
// skipping the nodes outside [left, right] × [top, bottom].
export function paintMap(
  ctx: CanvasRenderingContext2D,
  scene: MapScene,
  k: number,
  dpr: number,
  left: number,
  right: number,
  top: number,
  bottom: number,
) {
  const t = scene.theme;
  ctx.beginPath();
  for (const l of scene.links) {
    ctx.moveTo(l.source.x, l.source.y);
    ctx.lineTo(l.target.x, l.target.y);
  }
  ctx.strokeStyle = t.border;
  ctx.lineWidth = 1 / k;
  ctx.stroke();
  // Exports first, in batches; owners and projects, few and larger, on top.
  const shownExports: GraphNode[] = [];
  const shownOthers: GraphNode[] = [];
  for (const n of scene.nodes) {
    if (n.x < left || n.x > right || n.y < top || n.y > bottom) continue;
    (n.type === "export" ? shownExports : shownOthers).push(n);
  }
  drawExports(ctx, shownExports, k, scene.selectedExportId, t, dpr);
  for (const n of shownOthers) {
    if (n.type === "owner") drawOwner(ctx, n, k, scene.selectedOwnerId === n.ownerId, t);
    else drawProject(ctx, n, k, scene.selectedProjectId === n.projectId, t, scene.thumbs.get(n.projectId!));
  }
}

// The whole map drawn once at one zoom, while nothing but the centre
// changes: panning then copies it instead of drawing every node again.
export class MapLayer {
  private kept: { key: string; canvas: HTMLCanvasElement; x0: number; y0: number } | null = null;

  // Empties the kept picture (the map is going).
  release(): void {
    releaseCanvas(this.kept?.canvas);
    this.kept = null;
  }

  // The layer for this scene at zoom k, drawn again only when something it
  // shows changed; nothing when the map is too large to keep.
  at(scene: MapScene, k: number, dpr: number): { canvas: HTMLCanvasElement; x0: number; y0: number } | null {
    if (!scene.nodes.length) return null;
    const t = scene.theme;
    const key = [
      k,
      dpr,
      scene.version,
      scene.thumbs.size,
      t.border,
      t.elevated,
      t.card,
      t.text,
      scene.selectedExportId,
      scene.selectedProjectId,
      scene.selectedOwnerId,
    ].join("\u0000");
    if (this.kept?.key === key) return this.kept;
    let minX = Infinity,
      minY = Infinity,
      maxX = -Infinity,
      maxY = -Infinity;
    for (const n of scene.nodes) {
      minX = Math.min(minX, n.x);
      maxX = Math.max(maxX, n.x);
      minY = Math.min(minY, n.y);
      maxY = Math.max(maxY, n.y);
    }
    // Room for the largest node and its label around the node points.
    const pad = 90 + 40 / k;
    const x0 = minX - pad;
    const y0 = minY - pad;
    const width = Math.ceil((maxX - minX + 2 * pad) * k * dpr);
    const height = Math.ceil((maxY - minY + 2 * pad) * k * dpr);
    if (width > LAYER_MAX_PIXELS || height > LAYER_MAX_PIXELS) {
      this.release();
      return null;
    }
    const canvas = this.kept?.canvas ?? document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    // In memory, as the map it is copied onto.
    const lctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!lctx) return null;
    lctx.setTransform(k * dpr, 0, 0, k * dpr, -x0 * k * dpr, -y0 * k * dpr);
    paintMap(lctx, scene, k, dpr, -Infinity, Infinity, -Infinity, Infinity);
    this.kept = { key, canvas, x0, y0 };
    return this.kept;
  }
}
