// Dragging the window by a title bar: a mouse down starts the window's move,
// a double click toggles maximize, except on buttons, menus and the
// selectors the caller adds.
import { useCallback, useMemo, type CSSProperties, type MouseEvent } from "react";
import { desktopWindow } from "./desktop-window";

export const DRAG_EXCLUDED = [
  "button",
  "[data-titlebar-btn]",
  "[role='menuitem']",
  "[role='menu']",
  "[data-scope='menu']",
  "[data-part='content']",
];

export interface TitleBarDragOptions {
  disabled?: boolean;
  excludeSelectors?: string[];
}

export function useTitleBarDrag({ disabled = false, excludeSelectors = [] }: TitleBarDragOptions = {}) {
  const selector = useMemo(() => [...DRAG_EXCLUDED, ...excludeSelectors].join(","), [excludeSelectors]);
  const draggable = useCallback(
    (target: EventTarget | null) => !disabled && !(target instanceof Element && target.closest(selector)),
    [disabled, selector],
  );
  const onMouseDown = useCallback(
    (e: MouseEvent) => {
      if (e.button !== 0 || !draggable(e.target)) return;
      desktopWindow()
        .startDragging()
        .catch(() => {});
    },
    [draggable],
  );
  const onDoubleClick = useCallback(
    (e: MouseEvent) => {
      if (!draggable(e.target)) return;
      desktopWindow()
        .toggleMaximize()
        .catch(() => {});
    },
    [draggable],
  );
  const style: CSSProperties = { userSelect: "none", WebkitUserSelect: "none" };
  return { onMouseDown, onDoubleClick, style, className: disabled ? undefined : "app-drag-region" };
}
