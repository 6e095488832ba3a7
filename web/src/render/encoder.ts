// H.264 output parameters: output size after the resolution cap, bitrate by
// quality, the level that fits size and bitrate, and the first encoder
// configuration the platform accepts.
import { abortError } from "../jobs/nativeJobs";

export type Quality = "draft" | "standard" | "high";
export type ResolutionCap = "source" | "1080p" | "720p";

const even = (v: number) => Math.max(2, Math.round(v / 2) * 2);

export function cappedOutputSize(
  size: { width: number; height: number },
  cap: ResolutionCap,
): { width: number; height: number } {
  if (cap !== "720p") return { ...size };
  const scale = 720 / Math.min(size.width, size.height);
  return { width: even(size.width * scale), height: even(size.height * scale) };
}

const QUALITY_FACTOR: Record<Quality, number> = { draft: 0.55, standard: 1, high: 1.6 };
// Products such as 6 000 000 × 0.55 land a hair above the exact value.
const ceil1000 = (v: number) => Math.ceil(v / 1000 - 1e-9) * 1000;

export function renderBitrate(width: number, height: number, quality: Quality): number {
  const base = ceil1000(3_000_000 * ((width * height) / (1920 * 1080)) ** 0.95 * 2);
  return ceil1000(base * (QUALITY_FACTOR[quality] ?? 1));
}

// Annex A limits: largest frame in macroblocks, largest bitrate, level.
const LEVELS: readonly [number, number, number][] = [
  [1620, 10_000_000, 3.0],
  [3600, 14_000_000, 3.1],
  [5120, 20_000_000, 3.2],
  [8192, 20_000_000, 4.0],
  [8192, 50_000_000, 4.1],
  [8704, 50_000_000, 4.2],
  [22080, 135_000_000, 5.0],
  [36864, 240_000_000, 5.1],
  [139264, 240_000_000, 6.0],
  [139264, 480_000_000, 6.1],
  [139264, 800_000_000, 6.2],
];

export function macroblocks(width: number, height: number): number {
  return Math.ceil(width / 16) * Math.ceil(height / 16);
}

export function h264Level(width: number, height: number, bitrate: number): number {
  const mbs = macroblocks(width, height);
  const row = LEVELS.find(([frame, rate]) => frame >= mbs && rate >= bitrate);
  if (!row) throw new Error(`H.264 output parameters exceed supported levels (${width}×${height}).`);
  return row[2];
}

export interface EncoderChoice {
  codec: "avc";
  bitrate: number;
  latencyMode: "quality";
  hardwareAcceleration: "no-preference" | "prefer-software";
  fullCodecString: string;
}

// WebKit's encoder: x264 through GStreamer, which honours neither a frame's
// visible rectangle nor a fast preset for "quality" (it runs x264's slow
// default preset with quality-based rate control there).
export function isWebKitEncoder(userAgent = globalThis.navigator?.userAgent ?? ""): boolean {
  return /AppleWebKit/.test(userAgent) && !/Chrome\//.test(userAgent);
}

// Whether the desktop program mends WebKit's encoder input so that frames
// made from a buffer encode as drawn (its web process extension says so on
// the window object). Without it WebKit hands such frames to x264 without a
// time and with a variable frame rate, and every frame after the first
// comes out as the first picture or flat grey.
export function hostEncodesBufferFrames(scope: object = globalThis): boolean {
  return (scope as { __HALVEX_ENCODER_TAKES_BUFFERS__?: unknown }).__HALVEX_ENCODER_TAKES_BUFFERS__ === true;
}

// How the encoder is set up for a render: WebKit's in "realtime" (x264's
// fastest preset, no frame reordering) at a constant bitrate, several times
// faster at the same bitrate; other encoders as chosen.
export function encoderModes(
  choice: EncoderChoice,
  userAgent?: string,
): Pick<VideoEncoderConfig, "latencyMode" | "bitrateMode"> {
  return isWebKitEncoder(userAgent)
    ? { latencyMode: "realtime", bitrateMode: "constant" }
    : { latencyMode: choice.latencyMode };
}

const PROFILES = ["6400", "4d00", "4200"] as const;
const ACCELERATIONS = ["no-preference", "prefer-software"] as const;

export function codecString(profile: string, level: number): string {
  return `avc1.${profile}${Math.round(level * 10)
    .toString(16)
    .padStart(2, "0")}`;
}

export type SupportCheck = (config: VideoEncoderConfig) => Promise<{ supported?: boolean }>;

const platformCheck: SupportCheck = (config) => VideoEncoder.isConfigSupported(config);

export async function chooseEncoder(
  width: number,
  height: number,
  bitrate: number,
  signal?: AbortSignal,
  isSupported: SupportCheck = platformCheck,
): Promise<EncoderChoice> {
  const level = h264Level(width, height, bitrate);
  for (const profile of PROFILES) {
    for (const hardwareAcceleration of ACCELERATIONS) {
      if (signal?.aborted) throw abortError();
      const choice: EncoderChoice = {
        codec: "avc",
        bitrate,
        latencyMode: "quality",
        hardwareAcceleration,
        fullCodecString: codecString(profile, level),
      };
      let ok: boolean;
      try {
        const answer = await isSupported({
          codec: choice.fullCodecString,
          width,
          height,
          bitrate,
          latencyMode: "quality",
          hardwareAcceleration,
        });
        ok = answer?.supported === true;
      } catch {
        ok = false;
      }
      if (ok) return choice;
    }
  }
  throw new Error(
    `This browser cannot encode H.264 at ${width}×${height} and ${bitrate} bps, including software encoding. Your project and prepared clips are preserved. Update WebView2 or choose another output setting and retry.`,
  );
}
