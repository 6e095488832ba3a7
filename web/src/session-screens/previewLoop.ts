// Drawing and playback of the preview: redraw requests merged into one
// animation frame, the primary canvas drawn once for each new video frame,
// the others each at most every 100 ms, only while visible and spread over
// the frames in between; nothing drawn while the preview is inactive or off
// screen. Playback follows the clip's segments.
import { nextSegmentStartAtGap, type Segment } from "../timeline/clipTime";

export const SECONDARY_INTERVAL_MS = 100;
export const END_MARGIN = 0.05;
// Frame callbacks this far apart while playing count as missing: the video
// is then watched on every animation frame instead.
export const CALLBACK_GAP_MS = 100;

export interface FrameScheduler {
  requestAnimationFrame(cb: () => void): number;
  cancelAnimationFrame(id: number): void;
  now(): number;
}

export interface DrawCounts {
  primary: number;
  // Draws of single strip canvases.
  secondary: number;
  // Time spent drawing, milliseconds.
  drawMs: number;
}

// What the playback loop tells the drawing.
export interface PlaybackDrawing {
  request(force?: boolean): void;
  // The web view called back for a newly presented frame.
  presented(): void;
  setPlaying(playing: boolean): void;
}

export class PreviewDrawScheduler implements PlaybackDrawing {
  active = false;
  onScreen = true;
  readonly counts: DrawCounts = { primary: 0, secondary: 0, drawMs: 0 };
  onDrawn: (() => void) | null = null;
  private visibleSecondaries = new Set<string>();
  private secondaryDrawnAt = new Map<string, number>();
  private pending: number | null = null;
  private forced = false;
  private fresh = false;
  private playing = false;
  private lastCallback = Number.NEGATIVE_INFINITY;
  // The frame the primary canvas shows, and whether it was found by
  // watching rather than by a frame callback.
  private drawnKey: number | null = null;
  private drawnByWatch = false;

  constructor(
    private readonly frames: FrameScheduler,
    // Draws the primary format, and the listed secondary ones; `forced`
    // when the frame must be read anew (a seek, new settings).
    private readonly draw: (withSecondaries: readonly string[], forced: boolean) => boolean,
    // Which frame the video shows (a presented-frame count, else its time);
    // null when unknown.
    private readonly frameKey: () => number | null = () => null,
  ) {}

  request(force = false): void {
    if (!this.active || !this.onScreen) return;
    this.forced ||= force;
    this.arm();
  }

  presented(): void {
    if (!this.active || !this.onScreen) return;
    this.lastCallback = this.frames.now();
    this.fresh = true;
    this.request();
  }

  // While playing, every animation frame looks whether the video has moved
  // on, for web views whose frame callbacks are missing or fall behind. A
  // web view that called back before is given the gap to do so again.
  setPlaying(playing: boolean): void {
    this.playing = playing;
    if (!playing) return;
    if (this.lastCallback !== Number.NEGATIVE_INFINITY) this.lastCallback = this.frames.now();
    this.request();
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
    this.fresh = false;
  }

  private arm(): void {
    if (this.pending === null) this.pending = this.frames.requestAnimationFrame(() => this.run());
  }

  // Visible strip canvases due again, those waiting longest first; unforced,
  // about a third of them per frame, so a 30 fps video spreads them over
  // the 100 ms.
  private dueSecondaries(now: number, force: boolean): string[] {
    const visible = [...this.visibleSecondaries];
    if (force) return visible;
    const at = (id: string) => this.secondaryDrawnAt.get(id) ?? Number.NEGATIVE_INFINITY;
    const due = visible.filter((id) => now - at(id) >= SECONDARY_INTERVAL_MS).sort((a, b) => at(a) - at(b));
    return due.slice(0, Math.ceil(visible.length / 3));
  }

  private run(): void {
    this.pending = null;
    const force = this.forced;
    const fresh = this.fresh;
    this.forced = false;
    this.fresh = false;
    if (!this.active || !this.onScreen) return;
    if (this.playing) this.arm();
    const now = this.frames.now();
    const key = this.frameKey();
    const watching = this.playing && now - this.lastCallback > CALLBACK_GAP_MS;
    const moved = key === null || key !== this.drawnKey;
    // A frame callback draws its frame unless watching drew it already;
    // without one, a new frame is drawn when watching finds it or a plain
    // request comes for it.
    const drawIt = force || (fresh ? moved || !this.drawnByWatch : moved && (watching || !this.playing));
    if (!drawIt) return;
    const secondaries = this.dueSecondaries(now, force);
    const began = this.frames.now();
    const drawn = this.draw(secondaries, force);
    this.counts.drawMs += this.frames.now() - began;
    if (!drawn) return;
    this.drawnKey = key;
    this.drawnByWatch = !force && !fresh;
    this.counts.primary++;
    this.counts.secondary += secondaries.length;
    for (const id of secondaries) this.secondaryDrawnAt.set(id, now);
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
  requestVideoFrameCallback?: (
    cb: (now: number, meta: { presentedFrames: number; mediaTime: number }) => void,
  ) => number;
  cancelVideoFrameCallback?: (id: number) => void;
};

// Binds the playback loop to a video: per presented frame where the web view
// calls back per frame, else on time updates; the drawing watches the video
// itself while it plays. Answers the unbinding.
export function bindPlaybackLoop(
  video: FrameVideo,
  clip: () => ClipWindow,
  drawing: PlaybackDrawing,
  onPresented?: (presentedFrames: number) => void,
): () => void {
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
      drawing.presented();
      step();
      if (!video.paused) arm();
    });
  };
  const disarm = () => {
    if (handle !== null) video.cancelVideoFrameCallback?.(handle);
    handle = null;
  };
  const onPlay = () => {
    drawing.setPlaying(true);
    arm();
  };
  const onPause = () => {
    disarm();
    drawing.setPlaying(false);
    drawing.request(true);
  };
  const onTime = () => {
    step();
    drawing.request();
  };
  const onSeeked = () => drawing.request(true);
  video.addEventListener("seeked", onSeeked);
  video.addEventListener("pause", onPause);
  video.addEventListener("ended", onPause);
  video.addEventListener("play", onPlay);
  if (!perFrame) video.addEventListener("timeupdate", onTime);
  if (!video.paused) onPlay();
  return () => {
    disarm();
    drawing.setPlaying(false);
    video.removeEventListener("seeked", onSeeked);
    video.removeEventListener("pause", onPause);
    video.removeEventListener("ended", onPause);
    video.removeEventListener("play", onPlay);
    video.removeEventListener("timeupdate", onTime);
  };
}
