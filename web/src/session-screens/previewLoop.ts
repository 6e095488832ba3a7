// Drawing and playback of the preview: redraw requests merged into one
// animation frame, the primary canvas drawn on every request, the others at
// most every 100 ms and only while some are visible; nothing drawn while the
// preview is inactive or off screen. Playback follows the clip's segments.
import { nextSegmentStartAtGap, type Segment } from "../session/clipTime";

export const SECONDARY_INTERVAL_MS = 100;
export const END_MARGIN = 0.05;

export interface FrameScheduler {
  requestAnimationFrame(cb: () => void): number;
  cancelAnimationFrame(id: number): void;
  now(): number;
}

export interface DrawCounts {
  primary: number;
  secondary: number;
  // Time spent drawing, milliseconds.
  drawMs: number;
}

export class PreviewDrawScheduler {
  active = false;
  onScreen = true;
  readonly counts: DrawCounts = { primary: 0, secondary: 0, drawMs: 0 };
  onDrawn: (() => void) | null = null;
  private visibleSecondaries = new Set<string>();
  private pending: number | null = null;
  private forced = false;
  private lastSecondary = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly frames: FrameScheduler,
    // Draws the primary format, and the secondary ones when asked.
    private readonly draw: (withSecondaries: readonly string[]) => boolean,
  ) {}

  request(force = false): void {
    if (!this.active || !this.onScreen) return;
    this.forced ||= force;
    if (this.pending !== null) return;
    this.pending = this.frames.requestAnimationFrame(() => this.run());
  }

  setSecondaryVisible(formatId: string, visible: boolean): void {
    const was = this.visibleSecondaries.has(formatId);
    if (visible) this.visibleSecondaries.add(formatId);
    else this.visibleSecondaries.delete(formatId);
    if (visible && !was) this.request(true);
  }

  setOnScreen(on: boolean): void {
    const was = this.onScreen;
    this.onScreen = on;
    if (!on) this.cancel();
    else if (!was) this.request(true);
  }

  cancel(): void {
    if (this.pending !== null) this.frames.cancelAnimationFrame(this.pending);
    this.pending = null;
    this.forced = false;
  }

  private run(): void {
    this.pending = null;
    const force = this.forced;
    this.forced = false;
    if (!this.active || !this.onScreen) return;
    const now = this.frames.now();
    const secondaries = this.visibleSecondaries.size > 0 && (force || now - this.lastSecondary >= SECONDARY_INTERVAL_MS) ? [...this.visibleSecondaries] : [];
    const began = this.frames.now();
    const drawn = this.draw(secondaries);
    this.counts.drawMs += this.frames.now() - began;
    if (!drawn) return;
    this.counts.primary++;
    if (secondaries.length) {
      this.counts.secondary++;
      this.lastSecondary = now;
    }
    this.onDrawn?.();
  }
}

// Where a clip starts playing: 15 % in, at most 3 s.
export const initialClipTime = (clipLength: number): number => Math.min(3, 0.15 * Math.max(0, clipLength));

export type PlaybackAction = { kind: "jump"; to: number } | { kind: "end" } | null;

// What a playing preview does at range time `t`: jump a gap between
// segments, stop just before the clip's end, or nothing.
export function playbackAction(segments: readonly Segment[], t: number, playbackEnd: number): PlaybackAction {
  const next = nextSegmentStartAtGap(segments, t, END_MARGIN);
  if (next !== undefined) return { kind: "jump", to: next };
  if (t >= playbackEnd - END_MARGIN) return { kind: "end" };
  return null;
}

export interface ClipWindow {
  segments: readonly Segment[];
  playbackStart: number;
  playbackEnd: number;
}

type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: (now: number, meta: { presentedFrames: number; mediaTime: number }) => void) => number;
  cancelVideoFrameCallback?: (id: number) => void;
};

// Binds the playback loop to a video: per presented frame where the web view
// calls back per frame, else on time updates. Answers the unbinding.
export function bindPlaybackLoop(video: FrameVideo, clip: () => ClipWindow, redraw: (force: boolean) => void, onPresented?: (presentedFrames: number) => void): () => void {
  const perFrame = typeof video.requestVideoFrameCallback === "function";
  let handle: number | null = null;
  const step = () => {
    if (video.paused) return;
    const c = clip();
    const action = playbackAction(c.segments, video.currentTime, c.playbackEnd);
    if (action?.kind === "jump") video.currentTime = action.to;
    else if (action?.kind === "end") {
      video.pause();
      video.currentTime = c.playbackStart;
    }
  };
  const arm = () => {
    if (!perFrame || handle !== null) return;
    handle = video.requestVideoFrameCallback!((_now, meta) => {
      handle = null;
      onPresented?.(meta.presentedFrames);
      redraw(false);
      step();
      if (!video.paused) arm();
    });
  };
  const disarm = () => {
    if (handle !== null) video.cancelVideoFrameCallback?.(handle);
    handle = null;
  };
  const onPlay = () => arm();
  const onPause = () => {
    disarm();
    redraw(true);
  };
  const onTime = () => {
    step();
    redraw(false);
  };
  const onSeeked = () => redraw(true);
  video.addEventListener("seeked", onSeeked);
  video.addEventListener("pause", onPause);
  video.addEventListener("ended", onPause);
  if (perFrame) video.addEventListener("play", onPlay);
  else video.addEventListener("timeupdate", onTime);
  if (!video.paused) arm();
  return () => {
    disarm();
    video.removeEventListener("seeked", onSeeked);
    video.removeEventListener("pause", onPause);
    video.removeEventListener("ended", onPause);
    video.removeEventListener("play", onPlay);
    video.removeEventListener("timeupdate", onTime);
  };
}
