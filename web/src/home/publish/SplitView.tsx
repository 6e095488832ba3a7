// The map beside its detail panel, with a separator that resizes the panel;
// the width is kept in local storage.
import { Box, useMediaQuery } from "@mui/material";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { accent } from "../../theme/tokens";
import { useTheme } from "../../theme/ThemeProvider";
import { clampPanelWidth, PANEL_MAX, PANEL_MIN } from "./view-math";

interface SplitState {
  panelWidthPx: number;
  setPanelWidthPx: (w: number) => void;
}

export const useSplitStore = create<SplitState>()(
  persist((set) => ({ panelWidthPx: 420, setPanelWidthPx: (panelWidthPx) => set({ panelWidthPx }) }), {
    name: "trovel-publish-split",
    version: 1,
    partialize: (s) => ({ panelWidthPx: s.panelWidthPx }),
  }),
);

export function SplitView({ graph, detail }: { graph: ReactNode; detail: ReactNode }) {
  const { theme } = useTheme();
  const wide = useMediaQuery("(min-width:1024px)");
  const stored = useSplitStore((s) => s.panelWidthPx);
  const setStored = useSplitStore((s) => s.setPanelWidthPx);
  const [provisional, setProvisional] = useState<number | null>(null);
  const [hovered, setHovered] = useState(false);
  const containerRef = useRef<HTMLDivElement>(null);
  const drag = useRef<{
    x: number;
    width: number;
    pointer: number;
    pending: number | null;
    frame: number | null;
  } | null>(null);
  const width = provisional ?? stored;

  const clamp = (w: number) => clampPanelWidth(w, containerRef.current?.clientWidth);

  useEffect(
    () => () => {
      if (drag.current?.frame) cancelAnimationFrame(drag.current.frame);
    },
    [],
  );

  if (!wide) {
    return (
      <Box sx={{ display: "flex", flexDirection: "column", gap: 2 }}>
        <Box sx={{ width: "100%", minHeight: 320, height: 420 }}>{graph}</Box>
        <Box>{detail}</Box>
      </Box>
    );
  }

  const onDown = (e: React.PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, width: stored, pointer: e.pointerId, pending: null, frame: null };
    document.body.style.cursor = "col-resize";
    document.body.style.userSelect = "none";
    setProvisional(stored);
  };
  const onMove = (e: React.PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    d.pending = d.width + (d.x - e.clientX);
    if (d.frame === null)
      d.frame = requestAnimationFrame(() => {
        d.frame = null;
        if (d.pending !== null && drag.current === d) setProvisional(clamp(d.pending));
      });
  };
  const onUp = (e: React.PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    drag.current = null;
    if (d.frame !== null) cancelAnimationFrame(d.frame);
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    document.body.style.cursor = "";
    document.body.style.userSelect = "";
    setStored(clamp(d.width + (d.x - e.clientX)));
    setProvisional(null);
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowLeft") {
      e.preventDefault();
      setStored(clamp(stored + 16));
    } else if (e.key === "ArrowRight") {
      e.preventDefault();
      setStored(clamp(stored - 16));
    }
  };
  const active = hovered || provisional !== null;

  return (
    <Box
      ref={containerRef}
      data-testid="publish-split"
      sx={{
        display: "flex",
        border: `1px solid ${theme.border.primary}`,
        borderRadius: 3,
        overflow: "hidden",
        height: "calc(100vh - 220px)",
        minHeight: 480,
      }}
    >
      <Box sx={{ flex: 1, minWidth: 0, position: "relative" }}>
        {graph}
        <Box
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize detail panel"
          aria-valuemin={PANEL_MIN}
          aria-valuemax={PANEL_MAX}
          aria-valuenow={width}
          tabIndex={0}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={onUp}
          onPointerCancel={onUp}
          onKeyDown={onKey}
          onPointerEnter={() => setHovered(true)}
          onPointerLeave={() => setHovered(false)}
          sx={{
            position: "absolute",
            top: 0,
            bottom: 0,
            right: -7,
            width: 14,
            cursor: "col-resize",
            zIndex: 2,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            outline: "none",
          }}
        >
          <Box
            sx={{
              width: active ? 5 : 4,
              height: active ? 72 : 52,
              borderRadius: 3,
              transition: "all 0.18s",
              background: active
                ? `linear-gradient(${accent.gradientFrom}, ${accent.gradientTo})`
                : theme.surface.muted,
              display: "flex",
              flexDirection: "column",
              alignItems: "center",
              justifyContent: "center",
              gap: "3px",
            }}
          >
            {[0, 1, 2].map((i) => (
              <Box key={i} sx={{ width: 2, height: 2, borderRadius: 1, bgcolor: theme.text.muted }} />
            ))}
          </Box>
        </Box>
      </Box>
      <Box
        data-testid="publish-panel"
        sx={{
          width,
          boxSizing: "border-box",
          flexShrink: 0,
          overflowY: "auto",
          borderLeft: `1px solid ${theme.border.primary}`,
          p: 2,
        }}
      >
        {detail}
      </Box>
    </Box>
  );
}
