// The manual clip dialog: pick the first and last word in the transcript or
// drag the two slider handles, and watch the range while choosing, reframed
// to the first vertical format when the session gives a frame context.
import { Box, Button, Slider } from "@mui/material";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import type { CaptionSettings } from "../captions/renderer";
import { groupCaptionWords, type TimedWord } from "../captions/words";
import { OUTPUT_FORMATS } from "../session/formats";
import { TrovelDialog, TrovelDialogFooter } from "../frame/TrovelDialog";
import { useControlLook } from "../theme/buttons";
import { formatClock } from "../widgets/text";
import { PlayToggle } from "../widgets/controls";
import {
  clickWord,
  editorDuration,
  loopBack,
  moveHandles,
  rangeOfSelection,
  type TimeRange,
  type WordSelection,
} from "./manualClips";
import { END_MARGIN } from "./previewLoop";
import { drawFormat, type PreviewFrame } from "./PreviewPlayer";
import { wordIndexAt } from "./wordHit";
import { releaseWhenRemoved } from "../shared/video";

// What the range is drawn with: the analysis, the turned-off split-screen
// regions, the branding, and the caption settings the selection's captions
// are drawn in.
export type RangeFrameContext = Omit<PreviewFrame, "captions"> & { captionSettings: CaptionSettings };

const EDITOR_FORMAT = OUTPUT_FORMATS.find((f) => f.aspectId === "9-16") ?? OUTPUT_FORMATS[0];
const CANVAS_SIZE = { width: 360, height: 640 };
// The editor's body: as tall as the dialog leaves it beside its title and
// footer (the dialog is at most 85 % of the window's height), so the player
// shrinks to keep its time line, handles and mode switch in view, and the
// transcript scrolls on its own.
const BODY_HEIGHT = "min(600px, calc(85vh - 150px))";
const PLAYER_WIDTH = 240;

export type ManualEditorRequest = { kind: "create" } | { kind: "edit"; clipIndex: number; initial: WordSelection };

export interface ManualClipDialogProps {
  request: ManualEditorRequest;
  rangeWords: readonly TimedWord[];
  rangeLength: number;
  videoUrl: string | null;
  frameContext?: () => RangeFrameContext | null;
  onCancel(): void;
  onSave(range: { wordStartIdx: number; wordEndIdx: number }, clipIndex?: number): void;
}

type Mode = "select" | "watch";

export function ManualClipDialog({
  request,
  rangeWords,
  rangeLength,
  videoUrl,
  frameContext,
  onCancel,
  onSave,
}: ManualClipDialogProps) {
  const look = useControlLook();
  const duration = editorDuration(rangeLength, rangeWords);
  const initial = request.kind === "edit" ? request.initial : { startIdx: null, endIdx: null };
  const [selection, setSelection] = useState<WordSelection>(initial);
  const [range, setRange] = useState<TimeRange>(
    () => rangeOfSelection(rangeWords, initial) ?? { start: 0, end: duration },
  );
  const [mode, setMode] = useState<Mode>("select");
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const video = useRef<HTMLVideoElement | null>(null);
  // The dialog's body mounts after the dialog itself: effects on the video
  // wait for the element.
  const [videoEl, setVideoEl] = useState<HTMLVideoElement | null>(null);
  const bindVideo = useCallback((el: HTMLVideoElement | null) => {
    video.current = el;
    setVideoEl(el);
    const release = releaseWhenRemoved(el);
    return () => {
      video.current = null;
      setVideoEl(null);
      release?.();
    };
  }, []);
  const pendingSeek = useRef<{ frame: number; t: number } | null>(null);
  const rangeRef = useRef(range);
  useLayoutEffect(() => {
    rangeRef.current = range;
  }, [range]);
  const complete = selection.startIdx !== null && selection.endIdx !== null;
  const canvas = useRef<HTMLCanvasElement>(null);
  const base = frameContext?.() ?? null;
  const reframed = !!base && !!videoUrl;

  // Several seeks in one frame move the video once.
  const seek = (t: number) => {
    const clamped = Math.max(0, Math.min(duration, t));
    setTime(clamped);
    if (pendingSeek.current) {
      pendingSeek.current.t = clamped;
      return;
    }
    pendingSeek.current = {
      t: clamped,
      frame: requestAnimationFrame(() => {
        const p = pendingSeek.current;
        pendingSeek.current = null;
        if (p && video.current) video.current.currentTime = p.t;
      }),
    };
  };

  useEffect(() => {
    const v = videoEl;
    return () => {
      if (pendingSeek.current) cancelAnimationFrame(pendingSeek.current.frame);
      pendingSeek.current = null;
      v?.pause();
    };
  }, [videoEl]);

  useEffect(() => {
    const v = videoEl;
    if (!v) return;
    const onTime = () => {
      setTime(v.currentTime);
      if (mode === "select" && complete && !v.paused) {
        const back = loopBack(v.currentTime, rangeRef.current);
        if (back !== null) v.currentTime = back;
      }
    };
    const onPlay = () => setPlaying(true);
    const onPause = () => setPlaying(false);
    v.addEventListener("timeupdate", onTime);
    v.addEventListener("play", onPlay);
    v.addEventListener("pause", onPause);
    return () => {
      v.removeEventListener("timeupdate", onTime);
      v.removeEventListener("play", onPlay);
      v.removeEventListener("pause", onPause);
    };
  }, [mode, complete, videoEl]);

  // The selection's words on the clip's own timeline, in the range's frame.
  const selLo = complete ? Math.min(selection.startIdx!, selection.endIdx!) : null;
  const selHi = complete ? Math.max(selection.startIdx!, selection.endIdx!) : null;
  const frame = useMemo<PreviewFrame | null>(() => {
    if (!base) return null;
    const { captionSettings, ...rest } = base;
    const words =
      selLo === null || selHi === null
        ? []
        : rangeWords
            .slice(selLo, selHi + 1)
            .map((w) => ({ ...w, start: w.start - range.start, end: w.end - range.start }));
    return {
      ...rest,
      captions: {
        settings: captionSettings,
        groups: groupCaptionWords(words, captionSettings.wordsPerGroup),
        segments: [{ startSec: range.start, endSec: range.end }],
      },
    };
    // The getter's answer is compared field by field: it is built anew on each call.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [base?.analysis, base?.disabledRegionIds, base?.branding, base?.captionSettings, rangeWords, selLo, selHi, range]);
  const frameRef = useRef(frame);
  useLayoutEffect(() => {
    frameRef.current = frame;
  }, [frame]);

  // Redraws of the reframed canvas, merged into animation frames.
  const drawPending = useRef<number | null>(null);
  const requestDraw = useCallback(() => {
    if (drawPending.current !== null) return;
    drawPending.current = requestAnimationFrame(() => {
      drawPending.current = null;
      const v = video.current;
      const c = canvas.current;
      const f = frameRef.current;
      if (!v || !c || !f || !v.videoWidth || v.readyState < 2) return;
      drawFormat(c, v, { width: v.videoWidth, height: v.videoHeight }, 1, v.currentTime, EDITOR_FORMAT, f);
      c.dataset.drawnAt = v.currentTime.toFixed(3);
    });
  }, []);
  useEffect(() => {
    requestDraw();
  }, [frame, requestDraw]);
  useEffect(() => {
    const v = videoEl;
    if (!v || !reframed) return;
    const draw = () => requestDraw();
    let frameCallback: number | null = null;
    const perFrame = typeof v.requestVideoFrameCallback === "function";
    const onFrame = () => {
      draw();
      frameCallback = !v.paused && !v.ended ? v.requestVideoFrameCallback(onFrame) : null;
    };
    const onPlay = () => {
      if (perFrame && frameCallback === null) frameCallback = v.requestVideoFrameCallback(onFrame);
    };
    const events = ["loadeddata", "seeked", "pause", "ended"] as const;
    events.forEach((e) => v.addEventListener(e, draw));
    v.addEventListener("play", onPlay);
    if (!perFrame) v.addEventListener("timeupdate", draw);
    draw();
    return () => {
      events.forEach((e) => v.removeEventListener(e, draw));
      v.removeEventListener("play", onPlay);
      v.removeEventListener("timeupdate", draw);
      if (frameCallback !== null) v.cancelVideoFrameCallback(frameCallback);
      if (drawPending.current !== null) cancelAnimationFrame(drawPending.current);
      drawPending.current = null;
    };
  }, [reframed, videoEl, requestDraw]);

  const onWord = (e: MouseEvent<HTMLDivElement>) => {
    const i = wordIndexAt(e.currentTarget, e.target, e.clientX, e.clientY) ?? -1;
    if (i < 0 || !rangeWords[i]) return;
    if (mode === "select") {
      const next = clickWord(rangeWords, selection, i);
      setSelection(next.selection);
      setRange(next.range);
    }
    seek(rangeWords[i].start);
  };

  const onHandles = (start: number, end: number) => {
    const next = moveHandles(rangeWords, duration, start, end);
    setRange(next.range);
    setSelection(next.selection);
    seek(next.range.start);
  };

  const togglePlay = () => {
    const v = video.current;
    if (!v) return;
    if (!v.paused) return v.pause();
    if (mode === "select" && complete && (v.currentTime < range.start || v.currentTime >= range.end - END_MARGIN))
      v.currentTime = range.start;
    void v.play().catch(() => {});
  };

  const lo =
    selection.startIdx !== null && selection.endIdx !== null
      ? Math.min(selection.startIdx, selection.endIdx)
      : selection.startIdx;
  const hi =
    selection.startIdx !== null && selection.endIdx !== null
      ? Math.max(selection.startIdx, selection.endIdx)
      : selection.startIdx;
  const timeText =
    mode === "select"
      ? `${formatClock(range.start)} – ${formatClock(range.end)} · ${formatClock(range.end - range.start)}`
      : `${formatClock(time)} / ${formatClock(duration)}`;
  const words = useMemo(() => rangeWords.map((w, i) => ({ w, i })), [rangeWords]);

  const save = () => {
    if (!complete) return;
    onSave({ wordStartIdx: lo!, wordEndIdx: hi! }, request.kind === "edit" ? request.clipIndex : undefined);
  };

  return (
    <TrovelDialog
      isOpen
      onClose={onCancel}
      title="Manual clip selection"
      description={
        mode === "select"
          ? "Click two words in the transcript to choose where the clip starts and ends."
          : "Click a word in the transcript to jump to that moment."
      }
      contentWidth={960}
      footer={
        <TrovelDialogFooter
          onCancel={onCancel}
          onSubmit={save}
          submitText={request.kind === "create" ? "Add clip" : "Save"}
          submitDisabled={!complete}
          submitTitle={complete ? undefined : "Select a start word and an end word"}
        />
      }
    >
      <div data-testid="manual-clip-editor" style={{ display: "flex", gap: 20, height: BODY_HEIGHT }}>
        <div style={{ width: PLAYER_WIDTH, flexShrink: 0, display: "flex", flexDirection: "column", minHeight: 0 }}>
          <div style={{ flex: "1 1 0", minHeight: 0, display: "flex", justifyContent: "center" }}>
            <div
              data-testid="manual-clip-player"
              style={{
                position: "relative",
                height: "100%",
                maxHeight: (PLAYER_WIDTH * 16) / 9,
                aspectRatio: "9 / 16",
                background: "#000",
                borderRadius: 12,
                overflow: "hidden",
              }}
            >
              {videoUrl ? (
                <>
                  <video
                    ref={bindVideo}
                    src={videoUrl}
                    muted
                    playsInline
                    preload="auto"
                    style={
                      reframed
                        ? { position: "fixed", left: -10, top: -10, width: 1, height: 1, opacity: 0 }
                        : { width: "100%", height: "100%", objectFit: "cover" }
                    }
                  />
                  {reframed && (
                    <canvas
                      ref={canvas}
                      data-format-id={EDITOR_FORMAT.id}
                      width={CANVAS_SIZE.width}
                      height={CANVAS_SIZE.height}
                      style={{ width: "100%", height: "100%", display: "block" }}
                    />
                  )}
                </>
              ) : (
                <div style={{ color: "#ccc", padding: 12 }}>Video preview unavailable</div>
              )}
              <PlayToggle playing={playing} onToggle={togglePlay} size={48} />
            </div>
          </div>
          <div aria-live="polite" data-time-text style={{ margin: "8px 0" }}>
            {timeText}
          </div>
          {mode === "select" ? (
            <Slider
              size="small"
              min={0}
              max={duration}
              step={0.1}
              value={[range.start, range.end]}
              getAriaLabel={(i) => (i === 0 ? "Clip start" : "Clip end")}
              getAriaValueText={(v) => formatClock(v)}
              onChange={(_e, v) => {
                const [a, b] = v as number[];
                onHandles(a, b);
              }}
              sx={{ color: look.fill, mx: 1, width: "auto" }}
            />
          ) : (
            <Slider
              size="small"
              aria-label="Current time"
              min={0}
              max={duration}
              step={0.1}
              value={time}
              getAriaValueText={(v) => formatClock(v)}
              onChange={(_e, v) => seek(v as number)}
              sx={{ color: look.fill, mx: 1, width: "auto" }}
            />
          )}
          <Box role="radiogroup" aria-label="Mode" sx={{ display: "flex", gap: 0.5 }}>
            {(["select", "watch"] as const).map((m) => (
              <Button
                key={m}
                variant="outlined"
                size="small"
                role="radio"
                aria-checked={mode === m}
                onClick={() => setMode(m)}
                sx={{ ...look.choice, flex: 1 }}
              >
                {m === "select" ? "Select" : "Watch"}
              </Button>
            ))}
          </Box>
        </div>
        <div
          role="group"
          aria-label="Click a word to set the clip start or end"
          onClick={onWord}
          style={{ flex: 1, minWidth: 0, overflowY: "auto", lineHeight: 1.8, cursor: "pointer", userSelect: "none" }}
        >
          {words.length === 0
            ? "No words in this video window."
            : words.map(({ w, i }) => (
                <span key={i}>
                  <span
                    data-word-index={i}
                    data-selected={lo !== null && hi !== null && i >= lo && i <= hi ? "true" : undefined}
                    style={{
                      background:
                        lo !== null && hi !== null && i >= lo && i <= hi ? "rgba(80,140,255,0.35)" : undefined,
                      textDecoration: w.deleted ? "line-through" : undefined,
                      opacity: w.deleted ? 0.4 : 1,
                    }}
                  >
                    {w.text}
                  </span>{" "}
                </span>
              ))}
        </div>
      </div>
    </TrovelDialog>
  );
}
