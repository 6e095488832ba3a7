// A platform's logo tile, or nothing for a platform without one.
import { platformLogo } from "../../widgets/platforms";

export function PlatformLogo({ platform, size = 24 }: { platform: string; size?: number }) {
  const logo = platformLogo(platform);
  if (!logo) return null;
  return (
    <img
      src={logo.src}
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
