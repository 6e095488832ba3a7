// The publish map's canvas: our force layout drawn on a 2D canvas, with
// every way of moving around it (drag, wheel, touchpad, keys, buttons) and
// a touchpad glide. The canvas draws only when the layout ticks or the
// user moves the view.
import { Box } from "@mui/material";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTheme } from "../../theme/ThemeProvider";
import { hits, releaseSprites, type DrawTheme } from "./draw";
import { MapLayer, paintMap, type MapNode as Node, type MapScene } from "./mapPaint";
import { onLogoLoaded } from "./logos";
import type { ExportItem, GraphModel, GraphNode, NodeType } from "./model";
import { STATUS_SUFFIXES } from "./model";
import { Simulation, type SimLink } from "./simulation";
import { DeletePopover, MapTooltip, ZoomControls } from "./MapOverlays";
import { useMapGestures } from "./useMapGestures";
import { useProjectThumbnails } from "./useProjectThumbnails";
import { clampZoom, glideStep, type View } from "./view-math";
import { releaseCanvas } from "../../shared/drawing";

export interface PublishGraphProps {
  graph: GraphModel;
  items: ExportItem[];
  selectedExportId: string | null;
  selectedProjectId: string | null;
  selectedOwnerId: string | null;
  onNodeClick: (id: string, type: NodeType) => void;
  deleteArmed: boolean;
  onCancelDelete: () => void;
  inSplit?: boolean;
}

const WEIGHTS: Record<NodeType, number> = { owner: 18, project: 14, export: 4 };

interface Anim {
  from: View;
  to: View;
  start: number;
  duration: number;
}

declare global {
  interface Window {
    // Set by a page that measures the map: every draw's start time and
    // length; the map then also offers its nodes' screen positions.
    __HALVEX_MAP_FRAMES__?: { t: number; ms: number }[];
    __HALVEX_MAP_NODES__?: () => { id: string; x: number; y: number }[];
  }
}

// Pointer capture refuses pointers it does not know (synthetic ones).
function capture(el: Element, id: number, on: boolean) {
  try {
    if (on) el.setPointerCapture(id);
    else if (el.hasPointerCapture(id)) el.releasePointerCapture(id);
  } catch {
    // nothing to capture
  }
}

function topologyKey(graph: GraphModel): string {
  const ids = graph.nodes
    .map((n) => n.id)
    .sort()
    .join("\0");
  const links = graph.links
    .map((l) => `${l.source}\0${l.target}`)
    .sort()
    .join("");
  return ids + "\u0001" + links;
}

export function PublishGraph(props: PublishGraphProps) {
  const { theme } = useTheme();
  const containerRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ w: 640, h: 480 });
  const sizeRef = useRef(size);
  const view = useRef<View>({ cx: 0, cy: 0, k: 1 });
  const sim = useRef(new Simulation());
  const nodes = useRef<Node[]>([]);
  const links = useRef<SimLink[]>([]);
  const topo = useRef("");
  const frame = useRef<number | null>(null);
  const anim = useRef<Anim | null>(null);
  const glide = useRef<{ vx: number; vy: number; last: number } | null>(null);
  const thumbs = useRef(new Map<string, HTMLCanvasElement>());
  const propsRef = useRef(props);
  // Fits the map once the layout rests after a fit (set below, once `fit` exists).
  const refit = useRef(() => {});
  const themeRef = useRef<DrawTheme>({ border: "", elevated: "", card: "", text: "" });
  // The draws read the size, the selection and the colours of the last
  // committed render.
  useLayoutEffect(() => {
    sizeRef.current = size;
    propsRef.current = props;
    themeRef.current = {
      border: theme.border.primary,
      elevated: theme.background.tertiary,
      card: theme.dashboard.card,
      text: theme.text.primary,
    };
  });
  const [tooltip, setTooltip] = useState<{ x: number; y: number; text: string } | null>(null);
  const [popover, setPopover] = useState<{ x: number; y: number } | null>(null);
  const hover = useRef<{ x: number; y: number } | null>(null);
  const pan = useRef<{
    id: number;
    sx: number;
    sy: number;
    cx: number;
    cy: number;
    panning: boolean;
    node: GraphNode | null;
  } | null>(null);
  const suppressClicks = useRef(false);
  // Whether the view is the last fit, untouched since: such a view fits
  // again when the canvas changes size or the layout comes to rest.
  const fitted = useRef(false);

  const toGraph = useCallback((sx: number, sy: number) => {
    const v = view.current;
    const { w, h } = sizeRef.current;
    return { x: v.cx + (sx - w / 2) / v.k, y: v.cy + (sy - h / 2) / v.k };
  }, []);

  const updatePopover = useCallback(() => {
    const p = propsRef.current;
    if (!p.deleteArmed || !p.selectedExportId) {
      setPopover((old) => (old ? null : old));
      return;
    }
    const n = nodes.current.find((x) => x.id === p.selectedExportId);
    if (!n) return setPopover((old) => (old ? null : old));
    const v = view.current;
    const { w, h } = sizeRef.current;
    const x = Math.round((n.x - v.cx) * v.k + w / 2);
    const y = Math.round((n.y - v.cy) * v.k + h / 2);
    setPopover((old) => (old && old.x === x && old.y === y ? old : { x, y }));
  }, []);

  // The whole map drawn once at one zoom, while nothing but the centre
  // changes: panning then copies it instead of drawing every node again.
  const layer = useRef(new MapLayer());
  const contentVersion = useRef(0);
  const scene = useCallback((): MapScene => {
    const p = propsRef.current;
    return {
      nodes: nodes.current,
      links: links.current,
      thumbs: thumbs.current,
      theme: themeRef.current,
      selectedExportId: p.selectedExportId,
      selectedProjectId: p.selectedProjectId,
      selectedOwnerId: p.selectedOwnerId,
      version: contentVersion.current,
    };
  }, []);

  const draw = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    // Drawn in memory: on the graphics card the thousands of shapes of a
    // frame leave caches that the web process keeps growing visit after
    // visit; in memory the map costs its pixels, and the kept picture and
    // the sprites are copied without leaving memory.
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return;
    const started = performance.now();
    const { w, h } = sizeRef.current;
    const dpr = window.devicePixelRatio || 1;
    const v = view.current;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const cached = anim.current || sim.current.running ? null : layer.current.at(scene(), v.k, dpr);
    if (cached) {
      // Whole device pixels, so a copy is as sharp as a draw.
      const at = (g: number, c: number, half: number) => Math.round(((g - c) * v.k + half) * dpr) / dpr;
      ctx.drawImage(
        cached.canvas,
        at(cached.x0, v.cx, w / 2),
        at(cached.y0, v.cy, h / 2),
        cached.canvas.width / dpr,
        cached.canvas.height / dpr,
      );
    } else {
      ctx.translate(w / 2, h / 2);
      ctx.scale(v.k, v.k);
      ctx.translate(-v.cx, -v.cy);
      // Nodes outside the view are skipped.
      const margin = 60;
      paintMap(
        ctx,
        scene(),
        v.k,
        dpr,
        v.cx - w / 2 / v.k - margin,
        v.cx + w / 2 / v.k + margin,
        v.cy - h / 2 / v.k - margin,
        v.cy + h / 2 / v.k + margin,
      );
    }
    containerRef.current?.setAttribute("data-view", `${v.cx.toFixed(2)},${v.cy.toFixed(2)},${v.k.toFixed(4)}`);
    const log = window.__HALVEX_MAP_FRAMES__;
    if (log) {
      log.push({ t: started, ms: performance.now() - started });
      window.__HALVEX_MAP_NODES__ = () =>
        nodes.current.map((n) => ({ id: n.id, x: (n.x - v.cx) * v.k + w / 2, y: (n.y - v.cy) * v.k + h / 2 }));
    }
  }, [scene]);

  // One animation frame does all pending work: a layout tick, the zoom
  // animation, the glide, then one draw. Nothing is scheduled when idle.
  const request = useCallback(() => {
    const step = (now: number) => {
      frame.current = null;
      let again = false;
      if (sim.current.running) {
        sim.current.tick();
        again = sim.current.running;
        if (!again && fitted.current) refit.current();
      }
      const a = anim.current;
      if (a) {
        const f = Math.min(1, (now - a.start) / a.duration);
        const e = f < 0.5 ? 2 * f * f : 1 - Math.pow(-2 * f + 2, 2) / 2;
        view.current = {
          cx: a.from.cx + (a.to.cx - a.from.cx) * e,
          cy: a.from.cy + (a.to.cy - a.from.cy) * e,
          k: a.from.k + (a.to.k - a.from.k) * e,
        };
        if (f >= 1) anim.current = null;
        else again = true;
      }
      const g = glide.current;
      if (g) {
        const step = glideStep(g, Math.max(0, now - g.last));
        if (!step) glide.current = null;
        else {
          view.current = {
            ...view.current,
            cx: view.current.cx - step.mx / view.current.k,
            cy: view.current.cy - step.my / view.current.k,
          };
          glide.current = { vx: step.vx, vy: step.vy, last: now };
          again = true;
        }
      }
      draw();
      updatePopover();
      containerRef.current?.setAttribute("data-idle", again ? "0" : "1");
      if (again) frame.current = requestAnimationFrame(step);
    };
    if (frame.current === null) frame.current = requestAnimationFrame(step);
  }, [draw, updatePopover]);

  const setView = useCallback(
    (next: View, duration = 0, fit = false) => {
      fitted.current = fit;
      if (duration > 0) anim.current = { from: view.current, to: next, start: performance.now(), duration };
      else {
        anim.current = null;
        view.current = next;
      }
      request();
    },
    [request],
  );

  const stopGlide = useCallback(() => {
    glide.current = null;
  }, []);

  const fit = useCallback(
    (duration: number, padding = 72) => {
      const list = nodes.current;
      if (!list.length) return;
      let minX = Infinity,
        minY = Infinity,
        maxX = -Infinity,
        maxY = -Infinity;
      for (const n of list) {
        minX = Math.min(minX, n.x);
        maxX = Math.max(maxX, n.x);
        minY = Math.min(minY, n.y);
        maxY = Math.max(maxY, n.y);
      }
      const { w, h } = sizeRef.current;
      const k = clampZoom(
        Math.min((w - 2 * padding) / Math.max(1, maxX - minX), (h - 2 * padding) / Math.max(1, maxY - minY)),
      );
      setView({ cx: (minX + maxX) / 2, cy: (minY + maxY) / 2, k }, duration, true);
    },
    [setView],
  );
  useLayoutEffect(() => {
    refit.current = () => fit(300);
  }, [fit]);

  const zoomBy = useCallback(
    (factor: number) => setView({ ...view.current, k: clampZoom(view.current.k * factor) }, 160),
    [setView],
  );

  // Feeding the layout from the model.
  useEffect(() => {
    const previous = new Map(nodes.current.map((n) => [n.id, n]));
    const next: Node[] = props.graph.nodes.map((n) => {
      const old = previous.get(n.id);
      return old
        ? {
            ...n,
            x: old.x,
            y: old.y,
            vx: old.vx,
            vy: old.vy,
            fx: old.fx,
            fy: old.fy,
            weight: WEIGHTS[n.type],
          }
        : { ...n, vx: 0, vy: 0, weight: WEIGHTS[n.type] };
    });
    const byId = new Map(next.map((n) => [n.id, n]));
    const nextLinks: SimLink[] = [];
    for (const l of props.graph.links) {
      const s = byId.get(l.source);
      const t = byId.get(l.target);
      if (s && t) nextLinks.push({ source: s, target: t });
    }
    nodes.current = next;
    links.current = nextLinks;
    contentVersion.current++;
    sim.current.setGraph(next, nextLinks);
    const key = topologyKey(props.graph);
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (key !== topo.current) {
      topo.current = key;
      sim.current.reheat();
      timer = setTimeout(() => fit(400), 300);
    }
    request();
    return () => clearTimeout(timer);
  }, [props.graph, request, fit]);

  // Selection, theme or the armed delete changed: one draw.
  useEffect(() => {
    request();
  }, [props.selectedExportId, props.selectedProjectId, props.selectedOwnerId, props.deleteArmed, theme, request]);

  useEffect(
    () =>
      onLogoLoaded(() => {
        contentVersion.current++;
        request();
      }),
    [request],
  );

  useProjectThumbnails(props.items, thumbs, request);

  // Leaving the map empties its pictures at once: the kept map (up to
  // 4096 pixels a side), the logo sprites, the thumbnails and the drawn
  // canvas.
  useEffect(() => {
    const drawn = canvasRef.current;
    const kept = thumbs.current;
    const picture = layer.current;
    return () => {
      picture.release();
      releaseSprites();
      for (const c of kept.values()) releaseCanvas(c);
      kept.clear();
      releaseCanvas(drawn);
    };
  }, []);

  // Canvas size follows the container; tiny changes are ignored.
  useLayoutEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const observer = new ResizeObserver(([entry]) => {
      const w = Math.max(320, Math.round(entry.contentRect.width));
      const h = Math.max(320, Math.round(entry.contentRect.height));
      setSize((old) => (Math.abs(old.w - w) < 2 && Math.abs(old.h - h) < 2 ? old : { w, h }));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(size.w * dpr);
    canvas.height = Math.round(size.h * dpr);
    if (fitted.current) fit(0);
    request();
  }, [size, request, fit]);

  useMapGestures({ containerRef, view, glide, hover, request, setView, stopGlide, toGraph, zoomBy, fit });

  useEffect(
    () => () => {
      glide.current = null;
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  // From the last drawn to the first: owners and projects, then exports.
  const hitAt = (sx: number, sy: number): GraphNode | null => {
    const p = toGraph(sx, sy);
    for (const exports of [false, true])
      for (let i = nodes.current.length - 1; i >= 0; i--) {
        const n = nodes.current[i];
        if ((n.type === "export") !== exports) continue;
        if (hits(n, p.x, p.y)) return n;
      }
    return null;
  };

  const local = (e: React.PointerEvent) => {
    const rect = containerRef.current!.getBoundingClientRect();
    return { x: e.clientX - rect.left, y: e.clientY - rect.top };
  };

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || e.target !== canvasRef.current) return;
    stopGlide();
    const at = local(e);
    const node = hitAt(at.x, at.y);
    pan.current = {
      id: e.pointerId,
      sx: at.x,
      sy: at.y,
      cx: view.current.cx,
      cy: view.current.cy,
      panning: false,
      node,
    };
    if (!node) containerRef.current!.style.cursor = "grab";
  };

  const onPointerMove = (e: React.PointerEvent) => {
    const at = local(e);
    hover.current = at;
    const p = pan.current;
    if (p && p.id === e.pointerId && !p.node) {
      const dx = at.x - p.sx;
      const dy = at.y - p.sy;
      if (!p.panning && Math.hypot(dx, dy) > 5) {
        p.panning = true;
        capture(containerRef.current!, e.pointerId, true);
        containerRef.current!.style.cursor = "grabbing";
        document.body.style.cursor = "grabbing";
        setTooltip(null);
      }
      if (p.panning) setView({ ...view.current, cx: p.cx - dx / view.current.k, cy: p.cy - dy / view.current.k });
      return;
    }
    if (!p) {
      const node = hitAt(at.x, at.y);
      const text = node
        ? node.type === "export"
          ? node.label + STATUS_SUFFIXES[node.exportStatus ?? "manual"]
          : node.label
        : null;
      setTooltip((old) => (text ? { x: at.x, y: at.y, text } : old ? null : old));
      containerRef.current!.style.cursor = node ? "pointer" : "";
    }
  };

  const endPan = (e: React.PointerEvent) => {
    const p = pan.current;
    if (!p || p.id !== e.pointerId) return;
    pan.current = null;
    capture(containerRef.current!, e.pointerId, false);
    containerRef.current!.style.cursor = "";
    document.body.style.cursor = "";
    if (p.panning) {
      suppressClicks.current = true;
      requestAnimationFrame(() => requestAnimationFrame(() => (suppressClicks.current = false)));
      return;
    }
    if (e.type === "pointercancel") return;
    if (p.node) {
      if (!suppressClicks.current) propsRef.current.onNodeClick(p.node.id, p.node.type);
    } else propsRef.current.onCancelDelete();
  };

  const border = props.inSplit ? "none" : `1px solid ${theme.border.primary}`;
  return (
    <Box
      ref={containerRef}
      data-testid="publish-graph"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endPan}
      onPointerCancel={endPan}
      onPointerLeave={() => {
        hover.current = null;
        setTooltip(null);
      }}
      sx={{
        position: "relative",
        width: "100%",
        height: "100%",
        minHeight: 320,
        overflow: "hidden",
        border,
        borderRadius: props.inSplit ? 0 : 2,
        touchAction: "none",
      }}
    >
      <canvas
        ref={canvasRef}
        data-testid="publish-canvas"
        style={{ width: size.w, height: size.h, display: "block" }}
      />
      {tooltip && <MapTooltip {...tooltip} />}
      {popover && <DeletePopover at={popover} size={size} onCancel={() => propsRef.current.onCancelDelete()} />}
      <ZoomControls onZoom={zoomBy} onFit={() => fit(300)} />
    </Box>
  );
}
