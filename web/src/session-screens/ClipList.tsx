// The clip list of the preview workspace: every clip with its time, length,
// render status, actions and interactive transcript, virtualised.
import { Button, IconButton } from "@mui/material";
import { X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { TimedWord } from "../captions/words";
import type { Clip } from "../session/clips";
import { useControlLook } from "../theme/buttons";
import { useTheme } from "../theme/ThemeProvider";
import { isEditableTarget } from "../widgets/text";
import { formatSpan, transcriptBlocks } from "./clipBlocks";
import { useTranscriptEditing } from "./editingContext";
import { type CollageRegion, TranscriptWords } from "./TranscriptWords";

export type RenderStatus = "waiting" | "queued" | "rendering" | "done" | "error";
export type ClipPreview = Clip & { label?: string; renderStatus?: RenderStatus; regions?: CollageRegion[] };

export interface ClipListProps {
  clips: readonly ClipPreview[];
  activeClipIndex: number;
  onSelect(index: number): void;
  onDelete?(index: number): void;
  onEdit?(index: number): void;
  onOpenInStudio?(index: number): void;
  openingStudioIndex?: number | null;
  rangeWords: readonly TimedWord[];
  disabledRegionIds?: readonly string[];
  onToggleRegion?(id: string): void;
  onSeek(clipIndex: number, rangeSeconds: number): void;
  bottomInset?: number;
  // Where the keyboard's focus goes once the last clip is deleted (with
  // clips left it goes to the card that took the deleted one's place).
  onEmptied?(): void;
}

export const ITEM_HEIGHT = 360;
const EXTRA_ABOVE = 720;
const EXTRA_BELOW = 960;
const OVERSCAN_BACK = 360;
const OVERSCAN_FORWARD = 720;

// Which items of a list of measured heights fall within the viewport and
// its margins.
export function visibleItems(
  heights: readonly number[],
  scrollTop: number,
  viewport: number,
): { first: number; last: number; offsets: number[] } {
  const offsets: number[] = [];
  let y = 0;
  for (const h of heights) {
    offsets.push(y);
    y += h;
  }
  offsets.push(y);
  const top = scrollTop - EXTRA_ABOVE - OVERSCAN_BACK;
  const bottom = scrollTop + viewport + EXTRA_BELOW + OVERSCAN_FORWARD;
  let first = 0;
  while (first < heights.length && offsets[first + 1] < top) first++;
  let last = first;
  while (last < heights.length && offsets[last] <= bottom) last++;
  return { first, last, offsets };
}

// A card's identity: its clip's number with what the clip covers, so a card
// is never reused for another clip (a clip given a new number, or a number
// given to another clip, makes a card of its own).
export function clipIdentity(clip: ClipPreview): string {
  return [clip.index, clip.label ?? "", ...clip.segments.map((s) => `${s.startSec}-${s.endSec}`)].join("\u0000");
}

const regionsOverlap = (r: CollageRegion, w: { startSec: number; endSec: number }) =>
  r.endSec > w.startSec && r.startSec < w.endSec;

export function ClipList(props: ClipListProps) {
  const { clips, rangeWords, bottomInset = 0 } = props;
  const editing = useTranscriptEditing();
  const scroller = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [heights, setHeights] = useState<Map<string, number>>(new Map());

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!editing || !(e.ctrlKey || e.metaKey) || isEditableTarget(e.target)) return;
      const key = e.key.toLowerCase();
      const step =
        key === "z" && !e.shiftKey
          ? editing.undoTranscriptEdit()
          : key === "y" || (key === "z" && e.shiftKey)
            ? editing.redoTranscriptEdit()
            : false;
      if (step) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [editing]);

  const hasClips = clips.length > 0;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () => setScroll({ top: el.scrollTop, height: el.clientHeight || 800 });
    update();
    el.addEventListener("scroll", update, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", update);
      ro?.disconnect();
    };
  }, [hasClips]);

  const measure = useCallback((id: string, el: HTMLElement | null) => {
    if (!el) return;
    const h = el.offsetHeight;
    setHeights((m) => (h > 0 && m.get(id) !== h ? new Map(m).set(id, h) : m));
  }, []);

  const list = useMemo(
    () => [...clips].sort((a, b) => a.index - b.index).map((clip) => ({ clip, id: clipIdentity(clip) })),
    [clips],
  );

  // A deleted card takes the focus with it: the card that takes its place
  // in the list (else the one before it) gets it, so the keyboard stays in
  // the list; with no card left it goes where the caller says.
  const refocusAt = useRef<number | null>(null);
  const { onDelete, onEmptied } = props;
  const deleteAt = useMemo(
    () =>
      onDelete &&
      ((index: number) => {
        const position = list.findIndex((c) => c.clip.index === index);
        refocusAt.current = position;
        if (list.length === 1) {
          refocusAt.current = null;
          onEmptied?.();
        }
        onDelete(index);
      }),
    [onDelete, onEmptied, list],
  );
  useEffect(() => {
    const at = refocusAt.current;
    if (at === null || !list.length) return;
    refocusAt.current = null;
    const next = list[Math.min(at, list.length - 1)].clip.index;
    scroller.current?.querySelector<HTMLElement>(`[data-clip-index="${next}"] > [role="button"]`)?.focus();
  }, [list]);

  if (list.length === 0) return null;
  const { first, last, offsets } = visibleItems(
    list.map((c) => heights.get(c.id) ?? ITEM_HEIGHT),
    scroll.top,
    scroll.height,
  );
  const showCoach =
    editing !== null && !editing.hints.coachSeen && rangeWords.length > 0 && list.some((c) => c.clip.words.length > 0);

  return (
    <div ref={scroller} className="hx-clip-list" style={{ overflowY: "auto", height: "100%" }}>
      {showCoach && (
        <section
          aria-label="Transcript tips"
          style={{ padding: 12, margin: 8, borderRadius: 12, border: "1px solid rgba(128,128,128,0.4)" }}
        >
          <strong>Transcript not perfect?</strong>
          <ol style={{ margin: "6px 0" }}>
            <li>Double-click a word to fix its spelling.</li>
            <li>Drag over words to select them, then hide them from the captions or edit them together.</li>
          </ol>
          <CoachActions onSeen={editing.markCoachSeen} />
        </section>
      )}
      <ul
        data-testid="clip-list"
        style={{ position: "relative", height: offsets[list.length], listStyle: "none", margin: 0, padding: 0 }}
      >
        {list.slice(first, last).map(({ clip, id }, k) => (
          <li
            key={id}
            ref={(el) => measure(id, el)}
            style={{ position: "absolute", left: 0, right: 0, top: offsets[first + k] }}
          >
            <ClipItem clip={clip} {...props} onDelete={deleteAt} editingAvailable={editing !== null} />
          </li>
        ))}
      </ul>
      <div style={{ height: bottomInset }} />
    </div>
  );
}

// The tips card's "Got it" and its dismiss button; both mark the card seen.
function CoachActions({ onSeen }: { onSeen(): void }) {
  const { theme } = useTheme();
  const look = useControlLook();
  return (
    <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
      <Button
        variant="contained"
        size="small"
        disableElevation
        onClick={onSeen}
        sx={{ ...look.chosen, textTransform: "none" }}
      >
        Got it
      </Button>
      <IconButton
        size="small"
        aria-label="Dismiss transcript tips"
        onClick={onSeen}
        sx={{ color: theme.text.primary, border: `1px solid ${look.outline}` }}
      >
        <X size={16} aria-hidden />
      </IconButton>
    </div>
  );
}

function ClipItem({
  clip,
  activeClipIndex,
  onSelect,
  onDelete,
  onEdit,
  onOpenInStudio,
  openingStudioIndex,
  rangeWords,
  disabledRegionIds,
  onToggleRegion,
  onSeek,
  editingAvailable,
}: ClipListProps & { clip: ClipPreview; editingAvailable: boolean }) {
  const [confirming, setConfirming] = useState(false);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const n = clip.index + 1;
  // The confirmation takes the focus when it opens (on its safe choice) and
  // gives it back to the card's Delete when it closes without deleting.
  const closeConfirm = () => {
    setConfirming(false);
    deleteButton.current?.focus();
  };
  const active = clip.index === activeClipIndex;
  const blocks = transcriptBlocks(clip, rangeWords);
  const multi = blocks.length > 1;
  const opening = openingStudioIndex === clip.index;
  const withRanges = editingAvailable && rangeWords.length > 0;
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  const { theme } = useTheme();
  const look = useControlLook();
  const action = { ...look.choice, minWidth: 0, px: 1.25, py: 0.25, fontSize: 13 };
  const danger = { ...action, color: theme.status.danger, "&:hover": { borderColor: theme.status.danger } };
  return (
    <article
      data-clip-index={clip.index}
      style={{
        padding: 10,
        margin: "6px 8px",
        borderRadius: 12,
        border: active ? "2px solid #4a8cff" : "1px solid rgba(128,128,128,0.35)",
      }}
    >
      <div
        role="button"
        tabIndex={0}
        aria-pressed={active}
        onClick={() => onSelect(clip.index)}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget) return;
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            onSelect(clip.index);
          }
        }}
        style={{ display: "flex", gap: 8, alignItems: "center", cursor: "pointer" }}
      >
        <strong>Clip {n}</strong>
        {clip.label && <span>{clip.label}</span>}
        <span>{formatSpan(clip.startSec, clip.endSec)}</span>
        <span>{Math.round(clip.durationSec)}s</span>
        {clip.renderStatus === "done" || clip.renderStatus === "rendering" || clip.renderStatus === "error" ? (
          <span data-render-status={clip.renderStatus} aria-label={`Render ${clip.renderStatus}`}>
            {clip.renderStatus === "done" ? "✓" : clip.renderStatus === "error" ? "!" : "…"}
          </span>
        ) : null}
        <span style={{ flex: 1 }} />
        {onOpenInStudio && (
          <Button
            variant="outlined"
            size="small"
            aria-label={`Open clip ${n} in Studio`}
            title="Open in Studio"
            disabled={opening}
            onClick={(e) => (stop(e), onOpenInStudio(clip.index))}
            sx={action}
          >
            {opening ? "Opening Studio…" : "Studio"}
          </Button>
        )}
        {onEdit && (
          <Button
            variant="outlined"
            size="small"
            aria-label={`Edit clip ${n}`}
            title="Edit clip range"
            onClick={(e) => (stop(e), onEdit(clip.index))}
            sx={action}
          >
            Edit
          </Button>
        )}
        {onDelete && (
          <span style={{ position: "relative" }} onClick={stop}>
            <Button
              ref={deleteButton}
              variant="outlined"
              size="small"
              aria-label={`Delete clip ${n}`}
              aria-haspopup="dialog"
              aria-expanded={confirming}
              onClick={() => setConfirming(true)}
              sx={danger}
            >
              Delete
            </Button>
            {confirming && (
              <span
                role="dialog"
                aria-label={`Delete clip ${n}?`}
                onKeyDown={(e) => {
                  if (e.key !== "Escape") return;
                  // Closes the confirmation only: nothing behind it sees the key.
                  e.preventDefault();
                  e.stopPropagation();
                  closeConfirm();
                }}
                // A small panel of its own under the card's Delete.
                style={{
                  position: "absolute",
                  right: 0,
                  top: "calc(100% + 4px)",
                  display: "flex",
                  gap: 4,
                  zIndex: 3,
                  padding: 4,
                  borderRadius: 8,
                  background: theme.background.card,
                  border: `1px solid ${theme.dashboard.border}`,
                  boxShadow: theme.shadow.dropdown,
                }}
              >
                <Button variant="outlined" size="small" autoFocus onClick={closeConfirm} sx={action}>
                  Cancel
                </Button>
                <Button
                  variant="outlined"
                  size="small"
                  onClick={() => (setConfirming(false), onDelete(clip.index))}
                  sx={danger}
                >
                  Delete
                </Button>
              </span>
            )}
          </span>
        )}
      </div>
      {blocks.map((b, i) => (
        <div key={i} style={{ marginTop: 6 }}>
          {multi && b.label && <div style={{ fontFamily: "monospace", fontSize: 12, opacity: 0.7 }}>{b.label}</div>}
          <TranscriptWords
            words={b.words}
            wordTimeOffset={b.offset}
            rangeIndices={withRanges ? b.rangeIndices : undefined}
            regions={multi ? (clip.regions ?? []).filter((r) => regionsOverlap(r, b.window)) : (clip.regions ?? [])}
            disabledRegionIds={disabledRegionIds}
            onToggleRegion={onToggleRegion}
            emptyMessage="No transcript for this clip."
            onWordClick={(t) => onSeek(clip.index, t)}
          />
        </div>
      ))}
    </article>
  );
}
