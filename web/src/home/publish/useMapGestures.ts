// The publish map's view moved from outside the canvas's own pointer
// handlers: the wheel, the touchpad's pan, pinch and glide, and the zoom
// and fit keys on the window.
import { useCallback, useEffect, useRef, type RefObject } from "react";
import { listen } from "../../host/host";
import { insideDesktop } from "../../host/shell-services";
import { isEditableTarget } from "../../widgets/text";
import { applyWheel, releaseVelocity, zoomAbout, type PanSample, type View } from "./view-math";

export interface MapGestureTarget {
  containerRef: RefObject<HTMLDivElement | null>;
  view: RefObject<View>;
  glide: RefObject<{ vx: number; vy: number; last: number } | null>;
  // The pointer's place over the canvas, or nothing when it is outside.
  hover: RefObject<{ x: number; y: number } | null>;
  request: () => void;
  setView: (next: View) => void;
  stopGlide: () => void;
  toGraph: (sx: number, sy: number) => { x: number; y: number };
  zoomBy: (factor: number) => void;
  fit: (duration: number) => void;
}

export function useMapGestures({
  containerRef,
  view,
  glide,
  hover,
  request,
  setView,
  stopGlide,
  toGraph,
  zoomBy,
  fit,
}: MapGestureTarget) {
  // Touchpad: echo window, pan samples and the gesture kind.
  const touch = useRef({ contacts: 0, echoUntil: 0, kind: null as null | "pan" | "pinch", samples: [] as PanSample[] });
  const isEcho = useCallback(() => {
    const t = touch.current;
    const now = performance.now();
    if (t.contacts >= 2) return true;
    if (now < t.echoUntil) {
      t.echoUntil = now + 120;
      return true;
    }
    return false;
  }, []);

  useEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (!e.ctrlKey && !e.metaKey && !e.altKey && isEcho()) return;
      stopGlide();
      const rect = el.getBoundingClientRect();
      const pointer = toGraph(e.clientX - rect.left, e.clientY - rect.top);
      setView(applyWheel(view.current, e, pointer));
    };
    el.addEventListener("wheel", onWheel, { capture: true, passive: false });
    return () => el.removeEventListener("wheel", onWheel, { capture: true });
  }, [containerRef, view, isEcho, setView, stopGlide, toGraph]);

  useEffect(() => {
    if (!insideDesktop()) return;
    type Gesture =
      { kind: "contacts"; count: number } | { kind: "pan"; dx: number; dy: number } | { kind: "pinch"; ratio: number };
    return listen<Gesture>("touchpad-gesture", ({ payload }) => {
      const t = touch.current;
      const now = performance.now();
      if (payload.kind === "contacts") {
        const before = t.contacts;
        t.contacts = payload.count;
        if (payload.count > before) {
          stopGlide();
          t.samples = [];
          t.kind = null;
        } else if (before >= 2 && payload.count < 2) {
          t.echoUntil = now + 120;
          const v = t.kind === "pan" ? releaseVelocity(t.samples, now) : null;
          t.samples = [];
          t.kind = null;
          if (v) {
            glide.current = { vx: v.vx, vy: v.vy, last: now };
            request();
          }
        }
      } else if (payload.kind === "pan") {
        if (!hover.current) return;
        const dx = payload.dx * 12;
        const dy = payload.dy * 12;
        const v = view.current;
        setView({ ...v, cx: v.cx - dx / v.k, cy: v.cy - dy / v.k });
        t.kind = "pan";
        t.samples.push({ t: now, dx, dy });
        t.samples = t.samples.filter((s) => now - s.t <= 80);
      } else if (payload.kind === "pinch") {
        if (!hover.current || !(payload.ratio > 0)) return;
        t.kind = "pinch";
        const p = toGraph(hover.current.x, hover.current.y);
        setView(zoomAbout(view.current, p.x, p.y, view.current.k * payload.ratio));
      }
    });
  }, [glide, hover, view, request, setView, stopGlide, toGraph]);

  // Keys on the window, outside editable fields.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isEditableTarget(e.target) || isEditableTarget(document.activeElement)) return;
      const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
      if (mod && (e.code === "Equal" || e.code === "NumpadAdd")) {
        e.preventDefault();
        zoomBy(1.25);
      } else if (mod && (e.code === "Minus" || e.code === "NumpadSubtract")) {
        e.preventDefault();
        zoomBy(1 / 1.25);
      } else if (e.shiftKey && e.code === "KeyZ" && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        fit(300);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [fit, zoomBy]);
}
