// The platform's H.264 encoder feeding the muxer's video track. Frames of
// any visible size are accepted: the encoder scales them to the configured
// output size, so a crop needs no canvas.
import { EncodedPacket, EncodedVideoPacketSource } from "mediabunny";
import { encoderModes, isWebKitEncoder, type EncoderChoice } from "./encoder";

export const KEY_FRAME_INTERVAL_SEC = 2;
const MAX_QUEUE = 4;

export class ClipVideoEncoder {
  readonly source = new EncodedVideoPacketSource("avc");
  private readonly encoder: VideoEncoder;
  private failure: unknown = null;
  private writes: Promise<void> = Promise.resolve();
  private lastKeyAt = -Infinity;
  private drained: (() => void) | null = null;

  // WebKit's encoder drops the first planar 4:2:0 frame it is given (after
  // its set-up, or after frames of another format), so such a frame is
  // first sent once more as a throw-away frame whose output, if any, is
  // ignored.
  private readonly primePlanar: boolean;
  private format: VideoPixelFormat | null = null;
  private lastTimestamp: number | null = null;
  // Timestamps of throw-away frames.
  private readonly ignored = new Set<number>();
  // The decoder configuration of an ignored output, for the next packet.
  private heldConfig: VideoDecoderConfig | undefined;

  constructor(choice: EncoderChoice, size: { width: number; height: number }, userAgent?: string) {
    this.primePlanar = isWebKitEncoder(userAgent);
    this.encoder = new VideoEncoder({
      output: (chunk, meta) => {
        if (this.ignored.delete(chunk.timestamp)) {
          this.heldConfig = meta?.decoderConfig ?? this.heldConfig;
          return;
        }
        if (this.heldConfig && !meta?.decoderConfig) meta = { ...meta, decoderConfig: this.heldConfig };
        this.heldConfig = undefined;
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
      bitrate: choice.bitrate,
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
    const primed = this.primePlanar && frame.format === "I420" && this.format !== "I420";
    if (primed) this.prime(frame);
    this.format = frame.format;
    this.lastTimestamp = frame.timestamp;
    const t = frame.timestamp / 1e6;
    // After a throw-away frame the next one is asked to be a key frame, so
    // that nothing refers to a frame that was not kept.
    const keyFrame = primed || t - this.lastKeyAt >= KEY_FRAME_INTERVAL_SEC - 1e-6;
    if (keyFrame) this.lastKeyAt = t;
    this.encoder.encode(frame, { keyFrame });
  }

  // Sends `frame` once more as a throw-away key frame stamped between the
  // previous frame and this one.
  private prime(frame: VideoFrame): void {
    const at =
      this.lastTimestamp === null
        ? frame.timestamp - (frame.duration || 33_333)
        : Math.floor((this.lastTimestamp + frame.timestamp) / 2);
    const copy = new VideoFrame(frame, { timestamp: at });
    try {
      this.ignored.add(at);
      this.encoder.encode(copy, { keyFrame: true });
    } finally {
      copy.close();
    }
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
