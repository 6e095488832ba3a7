// The interactive word view of a transcript: a click seeks to a word; with
// editing available, words are selected (click, drag, shift-click), hidden,
// restored and retyped in place.
import {
  Fragment,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
} from "react";
import { Button } from "@mui/material";
import type { TimedWord } from "../captions/words";
import { useControlLook } from "../theme/buttons";
import { useTheme } from "../theme/ThemeProvider";
import { notify } from "../theme/toasts";
import { isEditableTarget } from "../widgets/text";
import { useTranscriptEditing } from "./editingContext";
import { normaliseText, visibleText } from "./transcriptEdits";
import { wordIndexAt } from "./wordHit";

export interface CollageRegion {
  id: string;
  startSec: number;
  endSec: number;
}

export interface TranscriptWordsProps {
  words: readonly TimedWord[];
  wordTimeOffset?: number;
  rangeIndices?: readonly number[];
  regions?: readonly CollageRegion[];
  disabledRegionIds?: readonly string[];
  onToggleRegion?: (id: string) => void;
  showRegionMarkers?: boolean;
  emptyMessage?: string;
  onWordClick?: (rangeSeconds: number) => void;
}

interface Selection {
  anchor: number;
  focus: number;
}

interface EditState {
  positions: number[];
  initialText: string;
  selectAll: boolean;
}

const EDIT_LABEL =
  "Transcript. Click a word to jump to it, double-click to edit it, or select words and press Delete to remove them from captions.";
const CLICK_LABEL = "Click transcript to seek to the nearest word";

export const removedToastTitle = (n: number): string => `Removed ${n} ${n === 1 ? "word" : "words"} from captions`;

// Each region sits before the first word that ends after the region starts,
// else before the last word.
export function regionPositions(
  words: readonly TimedWord[],
  offset: number,
  regions: readonly CollageRegion[],
): Map<number, CollageRegion[]> {
  const out = new Map<number, CollageRegion[]>();
  if (words.length === 0) return out;
  for (const r of regions) {
    let at = words.findIndex((w) => w.end + offset > r.startSec);
    if (at < 0) at = words.length - 1;
    out.set(at, [...(out.get(at) ?? []), r]);
  }
  return out;
}

const wordPosition = (el: Element | null): number | null => {
  const hit = el?.closest?.("[data-word-index]");
  if (!hit) return null;
  const n = Number(hit.getAttribute("data-word-index"));
  return Number.isInteger(n) ? n : null;
};

const onButton = (el: EventTarget | null): boolean => el instanceof Element && el.closest("button") !== null;

export function TranscriptWords({
  words,
  wordTimeOffset = 0,
  rangeIndices,
  regions = [],
  disabledRegionIds = [],
  onToggleRegion,
  showRegionMarkers = true,
  emptyMessage = "No speech detected in this range.",
  onWordClick,
}: TranscriptWordsProps) {
  const editing = useTranscriptEditing();
  const canEdit = editing !== null && rangeIndices !== undefined && rangeIndices.length === words.length;
  const clickable = canEdit || onWordClick !== undefined;
  const viewRef = useRef<HTMLDivElement>(null);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [edit, setEdit] = useState<EditState | null>(null);
  const drag = useRef<{ anchor: number; moved: boolean } | null>(null);
  const swallowClick = useRef(false);
  // The word of the last plain click in this transcript (by its word
  // count): a shift-click selects from it.
  const lastClicked = useRef<{ count: number; index: number } | null>(null);

  const selected = useMemo(() => {
    if (!selection || !canEdit) return [] as number[];
    const lo = Math.min(selection.anchor, selection.focus);
    const hi = Math.max(selection.anchor, selection.focus);
    const out: number[] = [];
    for (let p = lo; p <= hi; p++) if (words[p] && rangeIndices![p] >= 0) out.push(p);
    return out;
  }, [selection, canEdit, words, rangeIndices]);
  const selectedSet = useMemo(() => new Set(selected), [selected]);

  // A different word count means another transcript: start over.
  const count = words.length;
  const [shownCount, setShownCount] = useState(count);
  if (shownCount !== count) {
    setShownCount(count);
    setSelection(null);
    setEdit(null);
  }

  const clear = useCallback(() => setSelection(null), []);

  useEffect(() => {
    if (!canEdit || edit || !selection) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") setSelection(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [canEdit, edit, selection]);

  useEffect(() => {
    const end = () => {
      if (drag.current?.moved) swallowClick.current = true;
      drag.current = null;
    };
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      window.removeEventListener("blur", end);
    };
  }, []);

  const hide = useCallback(
    (positions: number[]) => {
      if (!editing) return;
      const indices = positions.filter((p) => !words[p].deleted).map((p) => rangeIndices![p]);
      const changes = editing.applyTranscriptOp({ kind: "delete", indices });
      if (changes.length === 0) return;
      editing.markUsed();
      notify.success(removedToastTitle(indices.length), undefined, {
        action: { label: "Undo", onClick: () => editing.undoTranscriptEdit() },
      });
    },
    [editing, words, rangeIndices],
  );

  const restore = useCallback(
    (positions: number[]) => {
      if (!editing) return;
      if (editing.applyTranscriptOp({ kind: "restore", indices: positions.map((p) => rangeIndices![p]) }).length)
        editing.markUsed();
    },
    [editing, rangeIndices],
  );

  const openEditor = useCallback(
    (positions: number[], text?: string) => {
      const kept = positions.filter((p) => words[p] && rangeIndices![p] >= 0);
      if (kept.length === 0) return;
      const ws = kept.map((p) => words[p]);
      const initialText = text ?? (ws.every((w) => w.deleted) ? ws.map((w) => w.text).join(" ") : visibleText(ws));
      setEdit({ positions: kept, initialText, selectAll: text === undefined });
      setSelection(null);
    },
    [words, rangeIndices],
  );

  const nextEditable = useCallback(
    (from: number, step: 1 | -1): number | null => {
      for (let p = from + step; p >= 0 && p < words.length; p += step)
        if (!words[p].deleted && rangeIndices![p] >= 0) return p;
      return null;
    },
    [words, rangeIndices],
  );

  const commit = useCallback(
    (state: EditState, rawText: string, move?: 1 | -1) => {
      const text = normaliseText(rawText);
      const ws = state.positions.map((p) => words[p]);
      if (editing && text !== visibleText(ws)) {
        const indices = state.positions.map((p) => rangeIndices![p]);
        const changes =
          indices.length === 1
            ? editing.applyTranscriptOp({ kind: "setText", index: indices[0], text })
            : editing.applyTranscriptOp({ kind: "replacePhrase", indices, text });
        if (changes.length) {
          editing.markUsed();
          if (!text) {
            const n = ws.filter((w) => !w.deleted).length;
            notify.success(removedToastTitle(n), undefined, {
              action: { label: "Undo", onClick: () => editing.undoTranscriptEdit() },
            });
          }
        }
      }
      setEdit(null);
      const next = move
        ? nextEditable(move > 0 ? state.positions[state.positions.length - 1] : state.positions[0], move)
        : null;
      if (next !== null) setEdit({ positions: [next], initialText: words[next].text, selectAll: true });
      else viewRef.current?.focus();
    },
    [editing, words, rangeIndices, nextEditable],
  );

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (!canEdit || edit || e.button !== 0 || onButton(e.target)) return;
    const p = wordPosition(e.target as Element);
    if (p === null) return;
    viewRef.current?.focus();
    const anchor = selection?.anchor ?? (lastClicked.current?.count === count ? lastClicked.current.index : null);
    if (e.shiftKey && anchor !== null && anchor < words.length) {
      setSelection({ anchor, focus: p });
      swallowClick.current = true;
      return;
    }
    drag.current = { anchor: p, moved: false };
  };

  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const p = wordPosition(document.elementFromPoint(e.clientX, e.clientY) ?? (e.target as Element));
    if (p === null || (p === d.anchor && !d.moved)) return;
    d.moved = true;
    setSelection({ anchor: d.anchor, focus: p });
  };

  const wordAt = (e: MouseEvent): number | null => wordIndexAt(viewRef.current, e.target, e.clientX, e.clientY);

  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    if (!clickable || onButton(e.target) || edit) return;
    if (swallowClick.current) {
      swallowClick.current = false;
      return;
    }
    const p = wordAt(e);
    if (p === null) return;
    onWordClick?.(words[p].start + wordTimeOffset);
    lastClicked.current = { count, index: p };
    if (!canEdit) return;
    if (words[p].deleted) {
      let lo = p;
      let hi = p;
      while (lo > 0 && words[lo - 1].deleted) lo--;
      while (hi + 1 < words.length && words[hi + 1].deleted) hi++;
      setSelection({ anchor: lo, focus: hi });
    } else setSelection(null);
  };

  const onDoubleClick = (e: MouseEvent<HTMLDivElement>) => {
    if (!canEdit || edit) return;
    const p = wordPosition(e.target as Element);
    if (p === null) return;
    window.getSelection()?.removeAllRanges();
    openEditor(selected.length > 1 && selectedSet.has(p) ? selected : [p]);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!canEdit || edit || isEditableTarget(e.target)) return;
    const handled = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    if (e.key === "Escape") {
      if (selection) {
        setSelection(null);
        handled();
      }
      return;
    }
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      // The keyboard's way to a word: Right and Left move a one-word
      // selection (from none, to the first or last word); with Shift they
      // move the selection's far end.
      const step = e.key === "ArrowRight" ? 1 : -1;
      const from = selection ? selection.focus : step > 0 ? -1 : words.length;
      let p = from + step;
      while (p >= 0 && p < words.length && !(rangeIndices![p] >= 0)) p += step;
      if (p >= 0 && p < words.length)
        setSelection({ anchor: e.shiftKey && selection ? selection.anchor : p, focus: p });
      handled();
      return;
    }
    if (selected.length === 0) return;
    if (e.key === "Delete" || e.key === "Backspace") {
      hide(selected);
      handled();
    } else if (e.key === "Enter" || e.key === "F2") {
      openEditor(selected);
      handled();
    } else if (e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey) {
      if (selected.length === 1) openEditor(selected, e.key);
      handled();
    } else if (e.key === " ") handled();
  };

  const markers = useMemo(
    () => (showRegionMarkers ? regionPositions(words, wordTimeOffset, regions) : new Map<number, CollageRegion[]>()),
    [showRegionMarkers, words, wordTimeOffset, regions],
  );
  const disabled = new Set(disabledRegionIds);
  const look = useControlLook();
  const regionToggle = (r: CollageRegion) => {
    const on = !disabled.has(r.id);
    return (
      <button
        key={r.id}
        type="button"
        className="hx-region-toggle"
        aria-label={
          on
            ? "Two speakers detected. Split-screen on here, click to turn off for this part."
            : "Split-screen turned off for this part. Click to turn back on."
        }
        title={on ? "Split-screen on here. Click to turn off" : "Split-screen off here. Click to turn on"}
        aria-pressed={on}
        onClick={(e) => {
          e.stopPropagation();
          onToggleRegion?.(r.id);
        }}
        // On: filled in the brand colour; off: outlined only.
        style={{
          appearance: "none",
          font: "inherit",
          fontSize: 11,
          lineHeight: "16px",
          padding: "0 4px",
          marginRight: 4,
          borderRadius: 6,
          border: `1px solid ${on ? look.fill : look.outline}`,
          background: on ? look.fill : "transparent",
          color: on ? look.onFill : "inherit",
          cursor: "pointer",
        }}
      >
        {on ? "⧉" : "▭"}
      </button>
    );
  };

  if (words.length === 0) {
    return (
      <div className="hx-transcript-empty">
        <p style={{ opacity: 0.7, margin: 0 }}>{emptyMessage}</p>
        {showRegionMarkers && regions.length > 0 && <div>{regions.map(regionToggle)}</div>}
      </div>
    );
  }

  const editFirst = edit?.positions[0];
  const editHidden = new Set(edit?.positions.slice(1));
  const firstSelected = selected[0];
  const anyVisible = selected.some((p) => !words[p].deleted);
  const anyHidden = selected.some((p) => words[p].deleted);
  const coached = editing?.hints.used ?? false;

  return (
    <div
      ref={viewRef}
      className="hx-transcript"
      role="group"
      tabIndex={clickable ? 0 : undefined}
      aria-label={canEdit ? EDIT_LABEL : clickable ? CLICK_LABEL : undefined}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      onKeyDown={onKeyDown}
      style={{
        position: "relative",
        lineHeight: 1.7,
        userSelect: canEdit ? "none" : undefined,
        cursor: clickable ? "pointer" : undefined,
        outline: "none",
      }}
    >
      {words.map((w, p) => {
        if (editHidden.has(p)) return null;
        const marks = markers.get(p)?.map(regionToggle);
        if (p === editFirst && edit) {
          return (
            <Fragment key={p}>
              {marks}
              <InlineWordEditor
                state={edit}
                onCommit={commit}
                onCancel={() => (setEdit(null), viewRef.current?.focus())}
              />{" "}
            </Fragment>
          );
        }
        const title = !canEdit
          ? undefined
          : w.deleted
            ? "Removed from captions. Click it, then Restore"
            : w.originalText !== undefined
              ? `Originally: "${w.originalText}"`
              : coached
                ? undefined
                : "Click to jump · Double-click to edit";
        return (
          <Fragment key={p}>
            {marks}
            <span
              data-word-index={clickable ? p : undefined}
              data-hidden={w.deleted ? "true" : undefined}
              data-selected={selectedSet.has(p) ? "true" : undefined}
              title={title}
              style={{
                textDecoration: w.deleted ? "line-through" : undefined,
                opacity: w.deleted ? 0.4 : undefined,
                background: selectedSet.has(p) ? "rgba(80, 140, 255, 0.35)" : undefined,
                borderRadius: 3,
              }}
            >
              {w.text}
            </span>{" "}
          </Fragment>
        );
      })}
      {firstSelected !== undefined && !edit && (
        <SelectionToolbar
          view={viewRef}
          at={firstSelected}
          showEdit={anyVisible}
          showRestore={anyHidden}
          onEdit={() => openEditor(selected)}
          onDelete={() => hide(selected)}
          onRestore={() => restore(selected)}
          onDone={clear}
        />
      )}
    </div>
  );
}

function SelectionToolbar({
  view,
  at,
  showEdit,
  showRestore,
  onEdit,
  onDelete,
  onRestore,
}: {
  view: React.RefObject<HTMLDivElement | null>;
  at: number;
  showEdit: boolean;
  showRestore: boolean;
  onEdit(): void;
  onDelete(): void;
  onRestore(): void;
  onDone(): void;
}) {
  // Placed over its word once the words are laid out, before the paint.
  const bar = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const root = view.current;
    const word = root?.querySelector(`[data-word-index="${at}"]`);
    if (!root || !word || !bar.current) return;
    const r = root.getBoundingClientRect();
    const w = word.getBoundingClientRect();
    const maxLeft = Math.max(0, r.width - 300);
    bar.current.style.left = `${Math.min(Math.max(0, w.left - r.left - 4), maxLeft)}px`;
    bar.current.style.top = `${w.top - r.top - 34}px`;
  }, [view, at]);
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  const { theme } = useTheme();
  const look = useControlLook();
  const action = { ...look.choice, minWidth: 0, height: 26, px: 1.25, py: 0, fontSize: 13 };
  return (
    <div
      ref={bar}
      role="toolbar"
      aria-label="Selected words"
      onPointerDown={stop}
      onClick={stop}
      // A small panel of its own over the words it acts on.
      style={{
        position: "absolute",
        left: 0,
        top: 0,
        display: "flex",
        gap: 4,
        zIndex: 2,
        padding: 2,
        borderRadius: 8,
        background: theme.background.card,
        border: `1px solid ${theme.dashboard.border}`,
        boxShadow: theme.shadow.dropdown,
      }}
    >
      {showEdit && (
        <Button variant="outlined" size="small" onClick={onEdit} sx={action}>
          Edit
        </Button>
      )}
      {showEdit && (
        <Button variant="outlined" size="small" onClick={onDelete} sx={action}>
          Delete
        </Button>
      )}
      {showRestore && (
        <Button variant="outlined" size="small" onClick={onRestore} sx={action}>
          Restore
        </Button>
      )}
    </div>
  );
}

function InlineWordEditor({
  state,
  onCommit,
  onCancel,
}: {
  state: EditState;
  onCommit(state: EditState, text: string, move?: 1 | -1): void;
  onCancel(): void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const { theme } = useTheme();
  const look = useControlLook();
  const [text, setText] = useState(state.initialText);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    if (state.selectAll) el.select();
    else el.setSelectionRange(el.value.length, el.value.length);
  }, [state]);
  const finish = (run: () => void) => {
    if (done.current) return;
    done.current = true;
    run();
  };
  return (
    <input
      ref={ref}
      aria-label="Edit words"
      className="hx-word-editor"
      value={text}
      size={Math.max(2, text.length + 1)}
      onChange={(e) => setText(e.target.value)}
      onPaste={(e) => {
        e.preventDefault();
        const pasted = e.clipboardData.getData("text/plain").replace(/\s+/g, " ");
        const el = e.currentTarget;
        const s = el.selectionStart ?? text.length;
        const t = el.selectionEnd ?? text.length;
        setText(text.slice(0, s) + pasted + text.slice(t));
      }}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") {
          e.preventDefault();
          finish(() => onCommit(state, text));
        } else if (e.key === "Escape") {
          e.preventDefault();
          finish(onCancel);
        } else if (e.key === "Tab") {
          e.preventDefault();
          finish(() => onCommit(state, text, e.shiftKey ? -1 : 1));
        }
      }}
      onBlur={() => finish(() => onCommit(state, text))}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onPointerDown={(e) => e.stopPropagation()}
      // A field in the theme's colours, its outline reading at 3:1 and the
      // focus colour's ring while it is being typed in.
      style={{
        font: "inherit",
        padding: "0 4px",
        borderRadius: 6,
        border: `1px solid ${look.outline}`,
        outline: `1px solid ${theme.border.focus}`,
        background: theme.background.card,
        color: theme.text.primary,
      }}
    />
  );
}
