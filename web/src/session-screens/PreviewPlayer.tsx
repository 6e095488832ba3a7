// The preview player: a hidden video plays the range video and every shown
// frame is drawn, reframed, captioned and branded, into one canvas per
// output format. The primary canvas follows each presented frame; the strip
// of the other formats is redrawn at most every 100 ms while visible.
import { IconButton } from "@mui/material";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { CaptionFrameContext } from "../captions/renderer";
import { drawCaptionsAt, releaseCaptionLayers } from "../captions/renderer";
import type { RenderSchema } from "../reframe/framing";
import { brandingActive, type BrandingState, drawBranding, panelLayout } from "../render/compose";
import { clipLength, clipTimeToSource, type Segment, sourceTimeToClip } from "../timeline/clipTime";
import { aspectRatioOf, evenDimension, OUTPUT_FORMATS, type OutputFormat } from "../session/formats";
import { notify } from "../theme/toasts";
import { useTheme } from "../theme/ThemeProvider";
import { isEditableTarget } from "../widgets/text";
import { PlayToggle, RangeInput } from "../widgets/controls";
import {
  bindPlaybackLoop,
  END_MARGIN,
  initialClipTime,
  PreviewDrawScheduler,
  SECONDARY_INTERVAL_MS,
} from "./previewLoop";
import { releaseCanvas } from "../shared/drawing";
import { releaseWhenRemoved } from "../shared/video";

export const PRIMARY_HEIGHT = 640;
export const SECONDARY_HEIGHT = 200;

export interface PreviewFrame {
  analysis: RenderSchema | null;
  disabledRegionIds: ReadonlySet<string>;
  captions: CaptionFrameContext | null;
  branding: BrandingState | null;
}

export interface PreviewPlayerProps {
  src: string | null;
  active: boolean;
  clipIndex: number;
  segments: readonly Segment[];
  formats?: readonly OutputFormat[];
  frame: PreviewFrame;
  sourceName?: string;
  // Left by a transcript click on another clip: where the next clip starts.
  pendingSeek?: number | null;
  // Each new value pauses playback (another view took over).
  pauseSignal?: number;
  // Draw and presented-frame counters, for diagnostics.
  onStats?: (stats: {
    primaryDraws: number;
    secondaryDraws: number;
    presentedFrames: number;
    drawMs: number;
    frameCallbacks: number;
  }) => void;
}

export const primaryFormatOf = (formats: readonly OutputFormat[]): OutputFormat =>
  formats.find((f) => f.aspectId === "9-16") ?? formats[0];

const sizeFor = (f: OutputFormat, height: number) => ({
  width: evenDimension(height * aspectRatioOf(f.aspectId)),
  height: evenDimension(height),
});
// Frames are shown at these heights; a canvas holds as many pixels as the
// screen shows of it (device pixels), at most its format's frame height.
const PRIMARY_SHOWN = PRIMARY_HEIGHT / 2;
const SECONDARY_SHOWN = SECONDARY_HEIGHT / 1.5;
const pixelsFor = (shown: number, height: number) =>
  Math.min(
    height,
    Math.ceil(shown * (typeof devicePixelRatio === "number" && devicePixelRatio > 0 ? devicePixelRatio : 1)),
  );
// The strip's shared frame copy: as tall as its canvases, so they draw
// from it about one to one.
const stripCopyHeight = () => pixelsFor(SECONDARY_SHOWN, SECONDARY_HEIGHT);

// The preview's canvases are drawn in memory rather than by the web view's
// accelerated path: they are small, and in the desktop window (software
// rendering) an accelerated canvas drawn from video or from another canvas
// cost the web view about one frame callback in ten.
const previewContext = (canvas: HTMLCanvasElement) => canvas.getContext("2d", { willReadFrequently: true });

// Draws one format from `image`, which holds the frame at `scale` times the
// video's size (the strip's shared copy is smaller than the video).
export function drawFormat(
  canvas: HTMLCanvasElement,
  image: CanvasImageSource,
  src: { width: number; height: number },
  scale: number,
  time: number,
  format: OutputFormat,
  frame: PreviewFrame,
): void {
  const ctx = previewContext(canvas);
  if (!ctx) return;
  const out = { width: canvas.width, height: canvas.height };
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, out.width, out.height);
  const layout = panelLayout(frame.analysis, format.id, src, out, time, frame.disabledRegionIds);
  for (const p of layout.panels)
    ctx.drawImage(
      image,
      p.source.sx * scale,
      p.source.sy * scale,
      p.source.sw * scale,
      p.source.sh * scale,
      p.destination.x,
      p.destination.y,
      p.destination.width,
      p.destination.height,
    );
  if (frame.captions) drawCaptionsAt(ctx, out, time, frame.captions);
  if (frame.branding && brandingActive(frame.branding)) drawBranding(ctx, out.width, out.height, frame.branding);
}

export function PreviewPlayer({
  src,
  active,
  clipIndex,
  segments,
  formats = OUTPUT_FORMATS,
  frame,
  sourceName,
  pendingSeek,
  pauseSignal,
  onStats,
}: PreviewPlayerProps) {
  const videoRef = useRef<HTMLVideoElement>(null);
  const regionRef = useRef<HTMLDivElement>(null);
  const canvases = useRef(new Map<string, HTMLCanvasElement>());
  // Every canvas the player has drawn into, emptied when it goes.
  const drawnInto = useRef(new Set<HTMLCanvasElement>());
  const stripCopy = useRef<{ canvas: HTMLCanvasElement; time: number; at: number } | null>(null);
  const primary = primaryFormatOf(formats);
  const secondaries = formats.filter((f) => f.id !== primary.id);
  const length = clipLength(segments);
  const clipWindow = useMemo(
    () => ({
      segments,
      playbackStart: segments[0]?.startSec ?? 0,
      playbackEnd: segments[segments.length - 1]?.endSec ?? 60,
    }),
    [segments],
  );
  // What the draws and the playback loop read between renders: the values
  // of the last committed render.
  const frameRef = useRef(frame);
  const windowRef = useRef(clipWindow);
  const statsRef = useRef(onStats);
  useLayoutEffect(() => {
    frameRef.current = frame;
    windowRef.current = clipWindow;
    statsRef.current = onStats;
  }, [frame, clipWindow, onStats]);
  const [playing, setPlaying] = useState(false);
  // The clip time follows playback in a ref and the scrubber's own value,
  // so a presented frame costs no render of the player.
  const clipTimeRef = useRef(0);
  const scrubber = useRef<HTMLInputElement>(null);
  const setClipTime = useCallback((t: number) => {
    clipTimeRef.current = t;
    if (scrubber.current) scrubber.current.value = String(t);
  }, []);
  const presented = useRef(0);
  const callbacks = useRef(0);

  // The draw scheduler of the current formats, made on first use from an
  // effect; a change of formats makes a new one and stops the old.
  const schedulerRef = useRef<{ formats: readonly OutputFormat[]; scheduler: PreviewDrawScheduler } | null>(null);
  const schedulerOf = useCallback((): PreviewDrawScheduler => {
    const known = schedulerRef.current;
    if (known?.formats === formats) return known.scheduler;
    known?.scheduler.cancel();
    const scheduler = new PreviewDrawScheduler(
      {
        requestAnimationFrame: (cb) => requestAnimationFrame(cb),
        cancelAnimationFrame: (id) => cancelAnimationFrame(id),
        now: () => performance.now(),
      },
      (withSecondaries, forced) => {
        const video = videoRef.current;
        if (!video || !video.videoWidth || video.readyState < 2) return false;
        const src = { width: video.videoWidth, height: video.videoHeight };
        const time = video.currentTime;
        const main = canvases.current.get(primary.id);
        if (main) drawFormat(main, video, src, 1, time, primary, frameRef.current);
        if (withSecondaries.length === 0) return true;
        // The strip's formats draw from one copy of the frame at the
        // strip's scale, read from the video at most every 100 ms (each
        // read converts the whole frame), with the captions of its time.
        const scale = Math.min(1, stripCopyHeight() / src.height);
        const w = Math.max(1, Math.round(src.width * scale));
        const h = Math.max(1, Math.round(src.height * scale));
        const copy = (stripCopy.current ??= {
          canvas: document.createElement("canvas"),
          time: 0,
          at: Number.NEGATIVE_INFINITY,
        });
        const now = performance.now();
        if (forced || copy.canvas.width !== w || copy.canvas.height !== h || now - copy.at >= SECONDARY_INTERVAL_MS) {
          if (copy.canvas.width !== w || copy.canvas.height !== h) {
            copy.canvas.width = w;
            copy.canvas.height = h;
          }
          previewContext(copy.canvas)?.drawImage(video, 0, 0, w, h);
          copy.time = time;
          copy.at = now;
        }
        for (const id of withSecondaries) {
          const c = canvases.current.get(id);
          const f = formats.find((x) => x.id === id);
          if (c && f) drawFormat(c, copy.canvas, src, w / src.width, copy.time, f, frameRef.current);
        }
        return true;
      },
      () => {
        const video = videoRef.current;
        if (!video) return null;
        const quality = video.getVideoPlaybackQuality?.();
        return quality ? quality.totalVideoFrames : video.currentTime;
      },
    );
    // Each draw moves the scrubber and the clip time along, without a render
    // of the player.
    scheduler.onDrawn = () => {
      const video = videoRef.current;
      if (video) setClipTime(sourceTimeToClip(windowRef.current.segments, video.currentTime));
      statsRef.current?.({
        primaryDraws: scheduler.counts.primary,
        secondaryDraws: scheduler.counts.secondary,
        presentedFrames: presented.current,
        drawMs: scheduler.counts.drawMs,
        frameCallbacks: callbacks.current,
      });
    };
    schedulerRef.current = { formats, scheduler };
    return scheduler;
  }, [formats, primary, setClipTime]);
  useEffect(() => () => schedulerRef.current?.scheduler.cancel(), []);
  // The player's pictures go with it: its canvases, the strip's copy and
  // the caption layers it drew.
  useEffect(() => {
    const made = drawnInto.current;
    return () => {
      releaseCaptionLayers();
      for (const c of made) releaseCanvas(c);
      made.clear();
      releaseCanvas(stripCopy.current?.canvas);
      stripCopy.current = null;
    };
  }, []);

  // The video goes with the player too.
  useEffect(() => {
    const video = videoRef.current;
    return () => releaseWhenRemoved(video)?.();
  }, []);

  // Activation: the source is set only while active, and removed (the file
  // released) otherwise.
  useEffect(() => {
    const video = videoRef.current;
    const scheduler = schedulerOf();
    scheduler.active = active && !!src;
    if (!video) return;
    if (!active || !src) {
      video.pause();
      scheduler.cancel();
      video.removeAttribute("src");
      video.load();
      return;
    }
    if (video.getAttribute("src") !== src) video.src = src;
  }, [active, src, schedulerOf]);

  // The playback loop.
  useEffect(() => {
    const video = videoRef.current;
    if (!video || !active || !src) return;
    const unbind = bindPlaybackLoop(
      video,
      () => windowRef.current,
      schedulerOf(),
      (n) => {
        presented.current = n;
        callbacks.current++;
      },
    );
    const onPlay = () => setPlaying(true);
    const onPause = () => setPlaying(false);
    const onError = () => console.error("[Trovel] preview video error", video.error?.code ?? null);
    video.addEventListener("play", onPlay);
    video.addEventListener("pause", onPause);
    video.addEventListener("error", onError);
    return () => {
      unbind();
      video.removeEventListener("play", onPlay);
      video.removeEventListener("pause", onPause);
      video.removeEventListener("error", onError);
    };
  }, [active, src, schedulerOf]);

  // A clip change (or first data) seeks to the pending time, else 15 % in.
  useEffect(() => {
    const video = videoRef.current;
    if (!video || !active || !src) return;
    const seekStart = () => {
      const t =
        pendingSeek ??
        clipTimeToSource(windowRef.current.segments, initialClipTime(clipLength(windowRef.current.segments)));
      video.currentTime = t;
      setClipTime(sourceTimeToClip(windowRef.current.segments, t));
      schedulerOf().request(true);
    };
    video.pause();
    if (video.readyState >= 1) seekStart();
    video.addEventListener("loadedmetadata", seekStart);
    video.addEventListener("loadeddata", seekStart);
    return () => {
      video.removeEventListener("loadedmetadata", seekStart);
      video.removeEventListener("loadeddata", seekStart);
    };
  }, [clipIndex, segments, active, src, pendingSeek, schedulerOf, setClipTime]);

  useEffect(() => {
    if (pauseSignal) videoRef.current?.pause();
  }, [pauseSignal]);

  // Visibility of the whole region and of each secondary canvas.
  const secondaryIds = secondaries.map((f) => f.id).join();
  useLayoutEffect(() => {
    if (typeof IntersectionObserver === "undefined") return;
    const scheduler = schedulerOf();
    const region = regionRef.current;
    const regionObserver = new IntersectionObserver((entries) => {
      const on = entries.some((e) => e.isIntersecting);
      if (!on) videoRef.current?.pause();
      scheduler.setOnScreen(on);
    });
    if (region) regionObserver.observe(region);
    const stripObserver = new IntersectionObserver(
      (entries) => {
        for (const e of entries)
          scheduler.setSecondaryVisible((e.target as HTMLElement).dataset.formatId!, e.isIntersecting);
      },
      { threshold: 0.01 },
    );
    for (const id of secondaryIds ? secondaryIds.split(",") : []) {
      const c = canvases.current.get(id);
      if (c) stripObserver.observe(c);
    }
    return () => {
      regionObserver.disconnect();
      stripObserver.disconnect();
    };
  }, [schedulerOf, secondaryIds]);

  // Settings and logo changes redraw at once.
  useEffect(() => schedulerOf().request(true), [frame, schedulerOf]);

  const togglePlay = useCallback(() => {
    const video = videoRef.current;
    if (!video) return;
    if (!video.paused) {
      video.pause();
      return;
    }
    const w = windowRef.current;
    if (video.currentTime < w.playbackStart || video.currentTime >= w.playbackEnd - END_MARGIN)
      video.currentTime = w.playbackStart;
    const playingSrc = video.currentSrc;
    video.play().catch((error: unknown) => {
      const name = error instanceof DOMException ? error.name : "";
      if (name === "AbortError" || video.currentSrc !== playingSrc) return;
      notify.error(
        "Could not play preview",
        name === "NotSupportedError"
          ? "The video source is missing or unsupported. Reopen the source video and try again. Your clips are preserved."
          : "Playback could not start. Click Play to retry.",
      );
    });
  }, []);

  const seekClipTime = useCallback(
    (t: number) => {
      const video = videoRef.current;
      if (!video) return;
      const clamped = Math.max(0, Math.min(length, t));
      video.currentTime = clipTimeToSource(windowRef.current.segments, clamped);
      setClipTime(clamped);
    },
    [length, setClipTime],
  );

  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      if (e.defaultPrevented || sparedTarget(e.target, scrubber.current)) return;
      e.preventDefault();
      seekClipTime(clipTimeRef.current + (e.key === "ArrowLeft" ? -1 : 1));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, seekClipTime]);

  const { theme, mode } = useTheme();
  const main = sizeFor(primary, pixelsFor(PRIMARY_SHOWN, PRIMARY_HEIGHT));
  const mainShownWidth = sizeFor(primary, PRIMARY_SHOWN).width;
  return (
    <div ref={regionRef} className="hx-preview" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
      <video
        ref={videoRef}
        muted
        playsInline
        preload="metadata"
        style={{ position: "fixed", left: -10, top: -10, width: 1, height: 1, opacity: 0 }}
      />
      {sourceName && (
        <div style={{ display: "-webkit-box", WebkitLineClamp: 2, WebkitBoxOrient: "vertical", overflow: "hidden" }}>
          {sourceName}
        </div>
      )}
      <div style={{ position: "relative", width: mainShownWidth, maxWidth: "100%" }}>
        <canvas
          data-format-id={primary.id}
          data-primary="true"
          width={main.width}
          height={main.height}
          ref={(c) =>
            void (c
              ? (canvases.current.set(primary.id, c), drawnInto.current.add(c))
              : canvases.current.delete(primary.id))
          }
          style={{ width: "100%", borderRadius: 12, background: "#000", display: "block" }}
        />
        <PlayToggle playing={playing} onToggle={togglePlay} size={56} playingOpacity={0.35} />
        <RangeInput
          aria-label="Clip position"
          min={0}
          max={length}
          step={0.05}
          ref={scrubber}
          defaultValue={0}
          onChange={(e) => seekClipTime(Number(e.target.value))}
          fill={mode === "light" ? theme.brand.purpleDark : theme.brand.purpleLight}
          rail={theme.text.muted}
          style={{ marginTop: 8 }}
        />
      </div>
      <FormatStrip>
        {secondaries.map((f) => {
          const s = sizeFor(f, pixelsFor(SECONDARY_SHOWN, SECONDARY_HEIGHT));
          return (
            <figure key={f.id} style={{ margin: 0 }}>
              <canvas
                data-format-id={f.id}
                width={s.width}
                height={s.height}
                ref={(c) =>
                  void (c ? (canvases.current.set(f.id, c), drawnInto.current.add(c)) : canvases.current.delete(f.id))
                }
                style={{ height: SECONDARY_SHOWN, borderRadius: 8, background: "#000", display: "block" }}
              />
              <figcaption style={{ fontSize: 12 }}>{f.label}</figcaption>
            </figure>
          );
        })}
      </FormatStrip>
    </div>
  );
}

// The preview's arrow keys leave alone what is typed into, any control that
// moves with the arrow keys itself (an input, a slider, a tab list, a
// choice group) and whatever sits in a dialog over the preview; the
// preview's own scrubber takes them as whole seconds.
const ARROW_CONTROLS =
  'input, select, textarea, [role="slider"], [role="tab"], [role="radio"], [role="option"], [role="menuitem"], [role="listbox"], [role="spinbutton"], [role="combobox"], [role="dialog"], [aria-modal="true"]';
export function sparedTarget(target: EventTarget | null, ownScrubber: Element | null): boolean {
  if (isEditableTarget(target)) return true;
  if (!(target instanceof Element) || target === ownScrubber) return false;
  return target.closest(ARROW_CONTROLS) !== null;
}

const NO_DRAG = "button, a, input, textarea, video, [data-no-drag]";
export const stripStep = (width: number): number => Math.max(220, 0.65 * width);

// The strip of the other formats: scrolled by dragging (a move of 4 px
// starts a drag, which then swallows its click) or by the two buttons,
// each shown only while there is more than 2 px to scroll its way.
function FormatStrip({ children }: { children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState({ left: false, right: false });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => {
      const left = el.scrollLeft > 2;
      const right = el.scrollWidth - el.clientWidth - el.scrollLeft > 2;
      setRoom((r) => (r.left === left && r.right === right ? r : { left, right }));
    };
    update();
    el.addEventListener("scroll", update, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    ro?.observe(el);
    let drag: { x: number; scroll: number; moved: boolean } | null = null;
    const down = (e: PointerEvent) => {
      if ((e.target as Element).closest(NO_DRAG)) return;
      drag = { x: e.clientX, scroll: el.scrollLeft, moved: false };
    };
    const move = (e: PointerEvent) => {
      if (!drag) return;
      const dx = e.clientX - drag.x;
      if (!drag.moved && Math.abs(dx) < 4) return;
      drag.moved = true;
      el.scrollLeft = drag.scroll - dx;
    };
    const up = () => {
      if (drag?.moved) {
        const swallow = (e: MouseEvent) => (e.stopPropagation(), e.preventDefault());
        el.addEventListener("click", swallow, { capture: true, once: true });
        setTimeout(() => el.removeEventListener("click", swallow, { capture: true }), 0);
      }
      drag = null;
    };
    el.addEventListener("pointerdown", down);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      el.removeEventListener("scroll", update);
      ro?.disconnect();
      el.removeEventListener("pointerdown", down);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, []);
  const { theme } = useTheme();
  const scrollButton = {
    position: "absolute",
    top: "40%",
    color: theme.text.primary,
    background: theme.background.secondary,
    border: `1px solid ${theme.text.muted}`,
    "&:hover": { background: theme.background.tertiary },
  } as const;
  const by = (sign: number) =>
    ref.current?.scrollBy({ left: sign * stripStep(ref.current.clientWidth), behavior: "smooth" });
  return (
    <div style={{ position: "relative" }}>
      <div
        ref={ref}
        className="hx-format-strip"
        style={{ display: "flex", gap: 12, overflowX: "auto", cursor: "grab" }}
      >
        {children}
      </div>
      {room.left && (
        <IconButton size="small" aria-label="Scroll left" onClick={() => by(-1)} sx={{ ...scrollButton, left: 4 }}>
          <ChevronLeft size={18} aria-hidden />
        </IconButton>
      )}
      {room.right && (
        <IconButton size="small" aria-label="Scroll right" onClick={() => by(1)} sx={{ ...scrollButton, right: 4 }}>
          <ChevronRight size={18} aria-hidden />
        </IconButton>
      )}
    </div>
  );
}
