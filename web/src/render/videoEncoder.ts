// The platform's H.264 encoder feeding the muxer's video track. Frames of
// any visible size are accepted: the encoder scales them to the configured
// output size, so a crop needs no canvas.
import { EncodedPacket, EncodedVideoPacketSource } from "mediabunny";
import type { EncoderChoice } from "./encoder";

export const KEY_FRAME_INTERVAL_SEC = 2;
const MAX_QUEUE = 4;

export class ClipVideoEncoder {
  readonly source = new EncodedVideoPacketSource("avc");
  private readonly encoder: VideoEncoder;
  private failure: unknown = null;
  private writes: Promise<void> = Promise.resolve();
  private lastKeyAt = -Infinity;
  private drained: (() => void) | null = null;

  constructor(choice: EncoderChoice, size: { width: number; height: number }) {
    this.encoder = new VideoEncoder({
      output: (chunk, meta) => {
        const packet = EncodedPacket.fromEncodedChunk(chunk);
        this.writes = this.writes.then(() => this.source.add(packet, meta)).catch((e) => {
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
      latencyMode: choice.latencyMode,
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
