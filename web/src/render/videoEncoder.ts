// The platform's H.264 encoder feeding the muxer's video track. Frames of
// any visible size are accepted: the encoder scales them to the configured
// output size, so a crop needs no canvas.
import { EncodedPacket, EncodedVideoPacketSource } from "mediabunny";
import { encoderModes, isWebKitEncoder, type EncoderChoice } from "./encoder";

export const KEY_FRAME_INTERVAL_SEC = 2;
const MAX_QUEUE = 4;

// Options of the encoder's set-up beside the chosen configuration.
export interface ClipEncoderOptions {
  // Frames per second of the output (the source's rate), for encoders that
  // take the bitrate per frame (below).
  frameRate?: number;
  userAgent?: string;
}

// The bitrate to configure for `bitrate` bits per second of output. WebKit's
// encoder gives x264 every frame made from a canvas as one second long (the
// frames carry a rate of one per second and no time of their own; the
// desktop program gives frames made from a buffer the same rate), so there
// its bitrate is a budget per frame: the target divided by the frame rate.
export function configuredBitrate(bitrate: number, frameRate: number | undefined, userAgent?: string): number {
  if (!isWebKitEncoder(userAgent)) return bitrate;
  const rate = frameRate && Number.isFinite(frameRate) && frameRate > 0 ? frameRate : 30;
  return Math.max(1000, Math.round(bitrate / rate));
}

export class ClipVideoEncoder {
  readonly source = new EncodedVideoPacketSource("avc");
  private readonly encoder: VideoEncoder;
  private failure: unknown = null;
  private writes: Promise<void> = Promise.resolve();
  private lastKeyAt = -Infinity;
  private drained: (() => void) | null = null;

  constructor(choice: EncoderChoice, size: { width: number; height: number }, options: ClipEncoderOptions = {}) {
    const { userAgent } = options;
    this.encoder = new VideoEncoder({
      output: (chunk, meta) => {
        const packet = EncodedPacket.fromEncodedChunk(chunk);
        this.writes = this.writes
          .then(() => this.source.add(packet, meta))
          .catch((e) => {
            this.failure ??= e;
          });
      },
      error: (e) => {
        this.failure ??= e;
        this.drained?.();
      },
    });
    this.encoder.addEventListener("dequeue", () => this.drained?.());
    this.encoder.configure({
      codec: choice.fullCodecString,
      width: size.width,
      height: size.height,
      bitrate: configuredBitrate(choice.bitrate, options.frameRate, userAgent),
      ...(options.frameRate ? { framerate: options.frameRate } : {}),
      ...encoderModes(choice, userAgent),
      hardwareAcceleration: choice.hardwareAcceleration,
      avc: { format: "avc" },
    });
  }

  private check(): void {
    if (this.failure) throw this.failure;
  }

  // Encodes one frame (the caller closes it afterwards) once the encoder's
  // queue has room.
  async encode(frame: VideoFrame): Promise<void> {
    this.check();
    while (this.encoder.encodeQueueSize >= MAX_QUEUE && !this.failure) {
      await new Promise<void>((resolve) => (this.drained = resolve));
      this.drained = null;
    }
    this.check();
    const t = frame.timestamp / 1e6;
    const keyFrame = t - this.lastKeyAt >= KEY_FRAME_INTERVAL_SEC - 1e-6;
    if (keyFrame) this.lastKeyAt = t;
    this.encoder.encode(frame, { keyFrame });
  }

  async finish(): Promise<void> {
    this.check();
    await this.encoder.flush();
    await this.writes;
    this.check();
    this.source.close();
    this.close();
  }

  close(): void {
    if (this.encoder.state !== "closed") this.encoder.close();
  }
}
