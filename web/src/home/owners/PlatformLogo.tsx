// A platform's logo tile, or nothing for a platform without one.
import { LOGO_ASSETS } from "../publish/formats";
import { PLATFORM_LOGO_KEYS } from "./channels";

export function PlatformLogo({ platform, size = 24 }: { platform: string; size?: number }) {
  const key = PLATFORM_LOGO_KEYS[platform] ?? (LOGO_ASSETS[platform] ? platform : null);
  if (!key) return null;
  return (
    <img
      src={LOGO_ASSETS[key]}
      alt=""
      aria-hidden
      draggable={false}
      width={size}
      height={size}
      style={{ borderRadius: Math.round(size * 0.22), objectFit: "cover", flexShrink: 0 }}
      onError={(e) => (e.currentTarget.style.visibility = "hidden")}
    />
  );
}
