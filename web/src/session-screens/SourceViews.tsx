// The drop zone, the range picker and the processing view of a session.
import { Box, Slider } from "@mui/material";
import { useCallback, useEffect, useRef, useState, type DragEvent } from "react";
import { MIN_CLIP_RANGE_SEC } from "../session/settings";
import { CtaButton, SecondaryButton, useControlLook } from "../theme/buttons";
import { useTheme } from "../theme/ThemeProvider";
import { TextInput } from "../widgets/controls";
import { formatClock } from "../widgets/text";
import {
  detailLabel,
  detailText,
  estimatedClips,
  etaCaption,
  initialRange,
  type ProcessingInput,
  SHOWN_STAGES,
  stageMark,
  widenRange,
} from "./processing";
import { releaseWhenRemoved } from "../shared/video";

export interface ProcessingViewProps extends ProcessingInput {
  clipDuration?: number | null;
  sourceFileName?: string | null;
}

function Bar({ label, value, caption }: { label: string; value: number; caption?: string | null }) {
  return (
    <div style={{ margin: "8px 0" }}>
      <div>{label}</div>
      <div
        role="progressbar"
        aria-label={label}
        aria-valuenow={Math.round(value * 100)}
        aria-valuemin={0}
        aria-valuemax={100}
        style={{ height: 8, background: "rgba(128,128,128,0.25)", borderRadius: 4 }}
      >
        <div
          style={{
            width: `${Math.max(0, Math.min(1, value)) * 100}%`,
            height: "100%",
            background: "#4a8cff",
            borderRadius: 4,
          }}
        />
      </div>
      {caption && <div style={{ fontSize: 12, opacity: 0.7 }}>{caption}</div>}
    </div>
  );
}

export function ProcessingView(p: ProcessingViewProps) {
  const { theme } = useTheme();
  const label = detailLabel(p);
  const text = detailText(p.stageMessage, label);
  const uploadingBar = p.stage === "uploading" && typeof p.stageProgress === "number";
  const detailBar =
    label !== null && (p.stage === "transcribing" || p.stage === "analyzing-faces" || p.stage === "analyzing-subjects");
  return (
    <section aria-label="Processing" style={{ padding: 16, maxWidth: 560 }}>
      {typeof p.clipDuration === "number" && p.clipDuration > 0 && (
        <p>
          Clipping first {Math.round(p.clipDuration)}s{p.sourceFileName ? ` of ${p.sourceFileName}` : ""}
        </p>
      )}
      <ol style={{ listStyle: "none", padding: 0 }}>
        {SHOWN_STAGES.map((s) => {
          const mark = stageMark(p.stage, s.id);
          return (
            <li
              key={s.id}
              data-stage={s.id}
              data-mark={mark}
              style={{
                display: "flex",
                gap: 8,
                alignItems: "center",
                padding: "4px 0",
                color: mark === "pending" ? theme.text.muted : theme.text.primary,
              }}
            >
              <span aria-hidden="true">{mark === "done" ? "✓" : mark === "active" ? "●" : "○"}</span>
              {s.label}
            </li>
          );
        })}
      </ol>
      <p data-detail>{text}</p>
      {uploadingBar && <Bar label={label ?? p.stageMessage} value={p.stageProgress!} />}
      {detailBar && (
        <Bar
          label={label!}
          value={p.stageDetailProgress ?? 0}
          caption={p.stage === "analyzing-faces" ? etaCaption(p.analysisEtaSeconds) : null}
        />
      )}
    </section>
  );
}

// The height the range picker needs beside its picture at most: the page's
// title bar and padding, the range texts, the slider, the seconds fields and
// the buttons.
const PICKER_CHROME = 330;

export interface RangePickerProps {
  videoUrl: string;
  fileName: string;
  duration: number;
  start?: number;
  end?: number;
  onContinue(start: number, end: number): void;
  onChooseAnother(): void;
  continueLabel?: string;
}

export function RangePicker({
  videoUrl,
  fileName,
  duration,
  start,
  end,
  onContinue,
  onChooseAnother,
  continueLabel = "Continue with this range",
}: RangePickerProps) {
  const { theme } = useTheme();
  const look = useControlLook();
  const [range, setRange] = useState(() => initialRange(duration, start, end));
  const video = useRef<HTMLVideoElement>(null);
  const bindVideo = useCallback((el: HTMLVideoElement | null) => {
    video.current = el;
    const release = releaseWhenRemoved(el);
    return () => {
      video.current = null;
      release?.();
    };
  }, []);
  const max = Math.max(duration, MIN_CLIP_RANGE_SEC);
  useEffect(() => {
    if (video.current && video.current.readyState >= 1) video.current.currentTime = range.start;
  }, [range.start]);
  const change = (s: number, e: number) => setRange(widenRange(s, e, duration));
  const length = range.end - range.start;
  return (
    <section aria-label="Range" style={{ padding: "0 16px", maxWidth: 720, margin: "0 auto" }}>
      <div
        style={{
          position: "relative",
          aspectRatio: "16 / 9",
          // As wide as the window leaves room for the picture above the
          // range, its fields and the buttons, so all of it is in view.
          width: `min(100%, calc((100vh - ${PICKER_CHROME}px) * 16 / 9))`,
          margin: "0 auto",
          background: "#000",
          borderRadius: 12,
          overflow: "hidden",
        }}
      >
        <video
          ref={bindVideo}
          src={videoUrl}
          muted
          playsInline
          preload="metadata"
          onLoadedMetadata={(e) => (e.currentTarget.currentTime = range.start)}
          style={{ width: "100%", height: "100%", objectFit: "contain" }}
        />
        <div
          style={{
            position: "absolute",
            left: 0,
            right: 0,
            bottom: 0,
            padding: 8,
            display: "flex",
            justifyContent: "space-between",
            background: "linear-gradient(transparent, rgba(0,0,0,0.7))",
            color: "#fff",
          }}
        >
          <span style={{ display: "-webkit-box", WebkitLineClamp: 2, WebkitBoxOrient: "vertical", overflow: "hidden" }}>
            {fileName}
          </span>
          <span>{formatClock(duration)}</span>
        </div>
      </div>
      <div style={{ display: "flex", justifyContent: "space-between", margin: "10px 0 0", color: theme.text.primary }}>
        <span data-range>
          {formatClock(range.start)} – {formatClock(range.end)}
        </span>
        <span data-range-length>
          {formatClock(length)} · ~{estimatedClips(length)} clips
        </span>
      </div>
      <Box sx={{ px: 1 }}>
        <Slider
          min={0}
          max={max}
          step={0.1}
          value={[range.start, range.end]}
          getAriaLabel={(i) => (i === 0 ? "Range start" : "Range end")}
          getAriaValueText={(v) => formatClock(v)}
          onChange={(_e, v) => {
            const [a, b] = v as number[];
            change(a, b);
          }}
          sx={{ color: look.fill }}
        />
      </Box>
      <div style={{ display: "flex", gap: 12, marginTop: 4 }}>
        <SecondsField
          label="Start (s)"
          name="range-start"
          max={max}
          value={range.start}
          onCommit={(v) => change(v, range.end)}
        />
        <SecondsField
          label="End (s)"
          name="range-end"
          max={max}
          value={range.end}
          onCommit={(v) => change(range.start, v)}
        />
      </div>
      <div style={{ display: "flex", gap: 8, marginTop: 12 }}>
        <CtaButton
          compact
          type="button"
          disabled={length < MIN_CLIP_RANGE_SEC}
          onClick={() => onContinue(range.start, range.end)}
        >
          {continueLabel}
        </CtaButton>
        <SecondaryButton type="button" onClick={onChooseAnother}>
          Choose another video
        </SecondaryButton>
      </div>
    </section>
  );
}

// A seconds field that takes what is typed as a draft and applies it on Enter
// or when focus leaves: widening the range on every keystroke would turn a
// half-typed "9" of "90" into the 3 s minimum and garble the rest.
function SecondsField({
  label,
  name,
  max,
  value,
  onCommit,
}: {
  label: string;
  name: string;
  max: number;
  value: number;
  onCommit(v: number): void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    const v = Number(draft);
    setDraft(null);
    if (draft.trim() !== "" && Number.isFinite(v)) onCommit(v);
  };
  return (
    <TextInput
      label={label}
      name={name}
      type="number"
      fullWidth={false}
      value={draft ?? String(value)}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
      slotProps={{ htmlInput: { min: 0, max, step: 0.1 } }}
      sx={{ width: 140 }}
    />
  );
}

export interface PickedFile {
  name: string;
  type: string;
  path?: string;
  file?: File;
}

export const VIDEO_EXTENSIONS = ["mp4", "mov", "webm", "mkv", "m4v"];

// A file record for a path the system dialog chose.
export function fileFromPath(path: string): PickedFile {
  const name = path.split(/[\\/]/).filter(Boolean).pop() || "video.mp4";
  const ext = (name.includes(".") ? name.split(".").pop()! : "mp4").toLowerCase();
  return { name, type: `video/${ext}`, path };
}

export interface DropZoneProps {
  alone: boolean;
  disabled?: boolean;
  onFile(file: PickedFile): void;
  // The system dialog for one video file: answers its path, or null.
  pickPath(filter: { name: string; extensions: string[] }): Promise<string | null>;
}

export function DropZone({ alone, disabled, onFile, pickPath }: DropZoneProps) {
  const [over, setOver] = useState(false);
  const [picking, setPicking] = useState(false);
  const busy = useRef(false);
  const pick = async () => {
    if (disabled || busy.current) return;
    busy.current = true;
    setPicking(true);
    const opened = performance.now();
    try {
      const path = await pickPath({ name: "Video", extensions: VIDEO_EXTENSIONS });
      console.info("[Trovel] upload: file picker closed", Math.round(performance.now() - opened));
      if (path) onFile(fileFromPath(path));
    } finally {
      busy.current = false;
      setPicking(false);
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    if (disabled) return;
    const f = e.dataTransfer.files[0];
    if (f) onFile({ name: f.name, type: f.type, file: f });
  };
  return (
    <div
      role="button"
      tabIndex={disabled ? -1 : 0}
      aria-disabled={disabled}
      onClick={() => void pick()}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          void pick();
        }
      }}
      onDragOver={(e) => {
        e.preventDefault();
        if (!disabled) setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
      className="hx-drop-zone"
      style={{
        position: "relative",
        // Alone it fills the page's height, at most what its container
        // leaves it, so the whole frame stays in the window.
        height: alone ? "calc(100vh - 130px)" : 220,
        ...(alone ? { flex: "0 1 auto", minHeight: 220, maxHeight: "100%" } : {}),
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        borderRadius: 28,
        background: over ? "rgba(255,255,255,0.08)" : "transparent",
        cursor: disabled ? "default" : "pointer",
      }}
    >
      <svg aria-hidden="true" width="100%" height="100%" style={{ position: "absolute", inset: 0 }}>
        <rect
          x="1"
          y="1"
          width="calc(100% - 2px)"
          height="calc(100% - 2px)"
          rx="28"
          fill="none"
          stroke="currentColor"
          strokeOpacity="0.5"
          strokeWidth="2"
          strokeDasharray="28 16"
        />
      </svg>
      <span aria-hidden="true" style={{ fontSize: 32 }}>
        ⇪
      </span>
      <strong>Drop your video here</strong>
      <span>{picking ? "Opening file picker…" : "Click or drag to start clipping"}</span>
    </div>
  );
}
