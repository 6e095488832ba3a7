// Platform logo tiles beside formats and exports.
import { Box } from "@mui/material";
import { PLATFORM_LOGOS } from "./platforms";

export const BADGE_SIZE = 44;
export const BADGE_STACK_SIZE = Math.round(BADGE_SIZE * 0.82);
export const BADGE_STACK_OVERLAP = Math.round(BADGE_STACK_SIZE * 0.28);

export interface PlatformBadgeProps {
  platform: string;
  size?: number;
  // Centred on a card's top edge at this offset from the card's top.
  overCardTop?: number;
}

export function PlatformBadge({ platform, size = BADGE_SIZE, overCardTop }: PlatformBadgeProps) {
  const logo = PLATFORM_LOGOS[platform];
  const placed =
    overCardTop !== undefined
      ? {
          position: "absolute" as const,
          left: "50%",
          top: overCardTop,
          transform: `translate(-${size / 2}px, -${size / 2}px)`,
          zIndex: 1,
        }
      : {};
  return (
    <Box
      aria-hidden
      data-platform={platform}
      sx={{
        width: size,
        height: size,
        borderRadius: `${Math.round(size * 0.22)}px`,
        overflow: "hidden",
        flex: "none",
        boxShadow: "0 2px 6px rgba(0,0,0,0.25)",
        ...placed,
      }}
    >
      {logo ? (
        <Box
          component="img"
          src={logo.src}
          alt=""
          draggable={false}
          sx={{ width: "100%", height: "100%", objectFit: logo.fit, display: "block" }}
        />
      ) : null}
    </Box>
  );
}

export function PlatformBadgeStack({ platforms }: { platforms: readonly string[] }) {
  if (platforms.length === 0) return null;
  if (platforms.length === 1) return <PlatformBadge platform={platforms[0]} />;
  return (
    <Box sx={{ display: "flex" }} aria-hidden>
      {platforms.map((p, i) => (
        <Box
          key={p}
          sx={{ ml: i === 0 ? 0 : `-${BADGE_STACK_OVERLAP}px`, zIndex: platforms.length - i, position: "relative" }}
        >
          <PlatformBadge platform={p} size={BADGE_STACK_SIZE} />
        </Box>
      ))}
    </Box>
  );
}
