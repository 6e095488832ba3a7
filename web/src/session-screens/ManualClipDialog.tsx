// The manual clip dialog: pick the first and last word in the transcript or
// drag the two slider handles, and watch the range while choosing.
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import type { TimedWord } from "../captions/words";
import { TrovelDialog, TrovelDialogFooter } from "../frame/TrovelDialog";
import { formatClock } from "../widgets/text";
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
import { wordIndexAt } from "./wordHit";

export type ManualEditorRequest = { kind: "create" } | { kind: "edit"; clipIndex: number; initial: WordSelection };

export interface ManualClipDialogProps {
  request: ManualEditorRequest;
  rangeWords: readonly TimedWord[];
  rangeLength: number;
  videoUrl: string | null;
  onCancel(): void;
  onSave(range: { wordStartIdx: number; wordEndIdx: number }, clipIndex?: number): void;
}

type Mode = "select" | "watch";

export function ManualClipDialog({
  request,
  rangeWords,
  rangeLength,
  videoUrl,
  onCancel,
  onSave,
}: ManualClipDialogProps) {
  const duration = editorDuration(rangeLength, rangeWords);
  const initial = request.kind === "edit" ? request.initial : { startIdx: null, endIdx: null };
  const [selection, setSelection] = useState<WordSelection>(initial);
  const [range, setRange] = useState<TimeRange>(
    () => rangeOfSelection(rangeWords, initial) ?? { start: 0, end: duration },
  );
  const [mode, setMode] = useState<Mode>("select");
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const pendingSeek = useRef<{ frame: number; t: number } | null>(null);
  const rangeRef = useRef(range);
  rangeRef.current = range;
  const complete = selection.startIdx !== null && selection.endIdx !== null;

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
    const v = video.current;
    return () => {
      if (pendingSeek.current) cancelAnimationFrame(pendingSeek.current.frame);
      v?.pause();
    };
  }, []);

  useEffect(() => {
    const v = video.current;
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
  }, [mode, complete]);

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
      <div style={{ display: "flex", gap: 20 }}>
        <div style={{ width: 240 }}>
          <div
            style={{
              position: "relative",
              aspectRatio: "9 / 16",
              background: "#000",
              borderRadius: 12,
              overflow: "hidden",
            }}
          >
            {videoUrl ? (
              <video
                ref={video}
                src={videoUrl}
                muted
                playsInline
                preload="metadata"
                style={{ width: "100%", height: "100%", objectFit: "cover" }}
              />
            ) : (
              <div style={{ color: "#ccc", padding: 12 }}>Video preview unavailable</div>
            )}
            <button
              type="button"
              aria-label={playing ? "Pause" : "Play"}
              onClick={togglePlay}
              style={{
                position: "absolute",
                left: "50%",
                top: "50%",
                transform: "translate(-50%,-50%)",
                width: 48,
                height: 48,
                borderRadius: 24,
              }}
            >
              {playing ? "❚❚" : "▶"}
            </button>
          </div>
          <div aria-live="polite" data-time-text style={{ margin: "8px 0" }}>
            {timeText}
          </div>
          {mode === "select" ? (
            <>
              <input
                type="range"
                aria-label="Clip start"
                min={0}
                max={duration}
                step={0.1}
                value={range.start}
                onChange={(e) => onHandles(Number(e.target.value), range.end)}
                style={{ width: "100%" }}
              />
              <input
                type="range"
                aria-label="Clip end"
                min={0}
                max={duration}
                step={0.1}
                value={range.end}
                onChange={(e) => onHandles(range.start, Number(e.target.value))}
                style={{ width: "100%" }}
              />
            </>
          ) : (
            <input
              type="range"
              aria-label="Current time"
              min={0}
              max={duration}
              step={0.1}
              value={time}
              onChange={(e) => seek(Number(e.target.value))}
              style={{ width: "100%" }}
            />
          )}
          <div role="radiogroup" aria-label="Mode" style={{ display: "flex", gap: 4 }}>
            {(["select", "watch"] as const).map((m) => (
              <button key={m} type="button" role="radio" aria-checked={mode === m} onClick={() => setMode(m)}>
                {m === "select" ? "Select" : "Watch"}
              </button>
            ))}
          </div>
        </div>
        <div
          role="group"
          aria-label="Click a word to set the clip start or end"
          onClick={onWord}
          style={{ flex: 1, lineHeight: 1.8, cursor: "pointer", userSelect: "none" }}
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
