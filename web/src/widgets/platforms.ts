// The social platforms as the screens name and picture them: each logo's
// image and how it fills a square tile, the names platforms and channels
// are stored under, and the display name.

export interface PlatformLogo {
  src: string;
  fit: "cover" | "contain";
}

export const PLATFORM_LOGOS: Readonly<Record<string, PlatformLogo>> = {
  youtube: { src: "/trovel/youtube-logo.webp", fit: "cover" },
  "youtube-shorts": { src: "/trovel/youtube-shorts-logo.webp", fit: "contain" },
  instagram: { src: "/trovel/instagram-logo.webp", fit: "cover" },
  tiktok: { src: "/trovel/tiktok-logo.webp", fit: "cover" },
  twitter: { src: "/trovel/x-logo.webp", fit: "cover" },
  threads: { src: "/trovel/threads-logo.webp", fit: "cover" },
  facebook: { src: "/trovel/facebook-logo.webp", fit: "cover" },
};

// Channels are stored as "x"; the formats' publish targets say "twitter".
const LOGO_ALIASES: Readonly<Record<string, string>> = { x: "twitter" };

// The logo key of a platform or channel platform, or null without a logo.
export function platformLogoKey(platform: string): string | null {
  const key = LOGO_ALIASES[platform] ?? platform;
  return Object.hasOwn(PLATFORM_LOGOS, key) ? key : null;
}

export function platformLogo(platform: string): PlatformLogo | null {
  const key = platformLogoKey(platform);
  return key ? PLATFORM_LOGOS[key] : null;
}

export function platformName(platform: string): string {
  if (platform === "x") return "X";
  return platform.charAt(0).toUpperCase() + platform.slice(1);
}
