// What the publish map draws over its canvas: the hovered node's tooltip,
// the armed delete's popover and the zoom buttons.
import { Box, IconButton, Tooltip } from "@mui/material";
import { Maximize2, Minus, Plus, Trash2, X } from "lucide-react";
import { useTheme } from "../../theme/ThemeProvider";

const POPOVER_WIDTH = 220;
const POPOVER_GAP = 8;
const POPOVER_HALF_HEIGHT = 40;

export function MapTooltip({ x, y, text }: { x: number; y: number; text: string }) {
  const { theme } = useTheme();
  return (
    <Box
      role="tooltip"
      sx={{
        position: "absolute",
        left: x + 12,
        top: y + 12,
        px: 1,
        py: 0.5,
        fontSize: 12,
        borderRadius: 1,
        bgcolor: theme.background.tertiary,
        color: theme.text.primary,
        pointerEvents: "none",
      }}
    >
      {text}
    </Box>
  );
}

// The popover keeps its width: beside the node on the right, or on its left
// where the right has no room, and always inside the canvas.
export function DeletePopover({
  at,
  size,
  onCancel,
}: {
  at: { x: number; y: number };
  size: { w: number; h: number };
  onCancel: () => void;
}) {
  const { theme } = useTheme();
  const left = Math.max(
    POPOVER_GAP,
    at.x + 30 + POPOVER_WIDTH <= size.w - POPOVER_GAP ? at.x + 30 : at.x - 30 - POPOVER_WIDTH,
  );
  const top = Math.min(size.h - POPOVER_HALF_HEIGHT, Math.max(POPOVER_HALF_HEIGHT, at.y));
  return (
    <Box
      data-testid="delete-popover"
      sx={{
        position: "absolute",
        left,
        top,
        transform: "translateY(-50%)",
        width: POPOVER_WIDTH,
        boxSizing: "border-box",
        p: 1,
        borderRadius: 1.5,
        bgcolor: theme.background.tertiary,
        color: theme.text.primary,
        fontSize: 12,
        display: "flex",
        gap: 1,
        alignItems: "flex-start",
      }}
    >
      <Trash2 size={14} />
      <Box>
        <div>Press Delete again to remove this export.</div>
        <Box sx={{ color: theme.text.muted }}>Esc to cancel</Box>
      </Box>
      <IconButton size="small" aria-label="Cancel delete" onClick={onCancel}>
        <X size={12} />
      </IconButton>
    </Box>
  );
}

export function ZoomControls({ onZoom, onFit }: { onZoom: (factor: number) => void; onFit: () => void }) {
  const { theme } = useTheme();
  return (
    <Box
      sx={{
        position: "absolute",
        right: 12,
        bottom: 12,
        display: "flex",
        gap: 0.5,
        bgcolor: theme.background.secondary,
        borderRadius: 2,
        p: 0.5,
      }}
    >
      {(
        [
          ["Zoom out (Ctrl -)", <Minus size={16} key="o" />, 1 / 1.25],
          ["Zoom in (Ctrl +)", <Plus size={16} key="i" />, 1.25],
          ["Fit to view (Shift Z)", <Maximize2 size={16} key="f" />, null],
        ] as const
      ).map(([label, icon, factor]) => (
        <Tooltip title={label} key={label}>
          <IconButton size="small" aria-label={label} onClick={() => (factor === null ? onFit() : onZoom(factor))}>
            {icon}
          </IconButton>
        </Tooltip>
      ))}
    </Box>
  );
}
