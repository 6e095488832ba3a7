// A pill whose knob must be slid (nearly) to the end to delete.
import { Box } from "@mui/material";
import { ChevronRight, Trash2 } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";

export const SLIDE_THRESHOLD = 0.85;

export function SlideToDelete({
  disabled,
  onStart,
  onConfirm,
}: {
  disabled: boolean;
  onStart: () => void;
  onConfirm: () => Promise<void>;
}) {
  const track = useRef<HTMLDivElement>(null);
  const [travel, setTravel] = useState(0);
  const [pos, setPos] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [busy, setBusy] = useState(false);
  const start = useRef<{ x: number; pos: number } | null>(null);

  useLayoutEffect(() => {
    const el = track.current;
    if (!el) return;
    const measure = () => setTravel(Math.max(0, el.clientWidth - 40 - 4));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const off = disabled || busy;
  const f = travel > 0 ? pos / travel : 0;
  return (
    <Box
      ref={track}
      data-testid="slide-to-delete"
      aria-disabled={off}
      sx={{
        position: "relative",
        height: 44,
        borderRadius: 22,
        bgcolor: `rgba(239, 68, 68, ${0.08 + 0.18 * f})`,
        opacity: off && !busy ? 0.5 : 1,
        userSelect: "none",
      }}
    >
      <Box
        sx={{
          position: "absolute",
          inset: 0,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          fontSize: 14,
          opacity: 1 - 0.85 * f,
          pointerEvents: "none",
        }}
      >
        {busy ? "Removing..." : "Slide to delete"}
      </Box>
      <Box
        role="slider"
        aria-label="Slide to delete"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(f * 100)}
        onPointerDown={(e) => {
          if (off) return;
          onStart();
          e.currentTarget.setPointerCapture?.(e.pointerId);
          start.current = { x: e.clientX, pos };
          setDragging(true);
        }}
        onPointerMove={(e) => {
          if (!start.current) return;
          setPos(Math.min(travel, Math.max(0, start.current.pos + e.clientX - start.current.x)));
        }}
        onPointerUp={async () => {
          if (!start.current) return;
          start.current = null;
          setDragging(false);
          if (travel > 0 && pos >= SLIDE_THRESHOLD * travel) {
            setPos(travel);
            setBusy(true);
            try {
              await onConfirm();
              setPos(0);
            } catch {
              // the knob stays at the end after a failure
            } finally {
              setBusy(false);
            }
          } else setPos(0);
        }}
        sx={{
          position: "absolute",
          top: 2,
          left: 2,
          width: 40,
          height: 40,
          borderRadius: 20,
          bgcolor: "#ef4444",
          color: "#fff",
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          cursor: off ? "default" : "grab",
          transform: `translateX(${pos}px)`,
          transition: dragging ? "none" : "transform 0.2s ease",
          touchAction: "none",
        }}
      >
        {f >= SLIDE_THRESHOLD ? <Trash2 size={18} /> : <ChevronRight size={18} />}
      </Box>
    </Box>
  );
}
