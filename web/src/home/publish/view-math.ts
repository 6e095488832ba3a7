// Pan, zoom and glide arithmetic of the map view, apart from the canvas.
export const MIN_ZOOM = 0.15;
export const MAX_ZOOM = 8;
export const clampZoom = (k: number): number => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, k));

export interface View {
  cx: number; // graph point at the canvas centre
  cy: number;
  k: number;
}

export const DELTA_SCALE = [1, 16, 800];

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

export function wheelZooms(e: WheelInput): boolean {
  if (e.ctrlKey || e.metaKey || e.altKey) return true;
  return Math.abs(e.deltaX) < 0.5 && (e.deltaMode === 1 || Math.abs(e.deltaY) >= 50);
}

// Zooms about a graph point, keeping it under the pointer.
export function zoomAbout(view: View, px: number, py: number, k: number): View {
  const nk = clampZoom(k);
  if (nk === view.k) return view;
  return { k: nk, cx: px - ((px - view.cx) * view.k) / nk, cy: py - ((py - view.cy) * view.k) / nk };
}

export function applyWheel(view: View, e: WheelInput, pointer: { x: number; y: number }): View {
  const scale = DELTA_SCALE[e.deltaMode] ?? 1;
  const dx = e.deltaX * scale;
  const dy = e.deltaY * scale;
  if (wheelZooms(e)) {
    const d = Math.max(-10, Math.min(10, dy));
    return zoomAbout(view, pointer.x, pointer.y, view.k * 2 ** (-0.01 * d));
  }
  return { ...view, cx: view.cx + dx / view.k, cy: view.cy + dy / view.k };
}

export interface PanSample {
  t: number;
  dx: number;
  dy: number;
}

export const SAMPLE_WINDOW_MS = 80;
export const MIN_SPEED = 0.02;
export const GLIDE_TAU_MS = 325;

export function releaseVelocity(samples: PanSample[], now: number): { vx: number; vy: number } | null {
  const recent = samples.filter((s) => now - s.t <= SAMPLE_WINDOW_MS);
  if (!recent.length) return null;
  const newest = recent[recent.length - 1];
  if (now - newest.t > 50) return null;
  const duration = Math.max(16, now - recent[0].t);
  const vx = recent.reduce((a, s) => a + s.dx, 0) / duration;
  const vy = recent.reduce((a, s) => a + s.dy, 0) / duration;
  return Math.hypot(vx, vy) < MIN_SPEED ? null : { vx, vy };
}

// One frame of glide: the decayed velocity and the screen distance to move,
// or null when the glide has ended.
export function glideStep(
  v: { vx: number; vy: number },
  dt: number,
): { vx: number; vy: number; mx: number; my: number } | null {
  const f = Math.exp(-dt / GLIDE_TAU_MS);
  const vx = v.vx * f;
  const vy = v.vy * f;
  if (Math.hypot(vx, vy) < MIN_SPEED) return null;
  return { vx, vy, mx: vx * dt, my: vy * dt };
}

export const PANEL_MIN = 300;
export const PANEL_MAX = 720;

export function clampPanelWidth(w: number, container?: number | null): number {
  let upper = container && container > 0 ? Math.min(PANEL_MAX, Math.floor(0.65 * container)) : PANEL_MAX;
  upper = Math.max(PANEL_MIN, upper);
  return Math.min(upper, Math.max(PANEL_MIN, Math.round(w)));
}
