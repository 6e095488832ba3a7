// Key packet times of an opened input's first video track, read from the
// container metadata without decoding. Type-only imports, so callers that load
// the media library lazily keep doing so.
import type { EncodedPacketSink, Input } from "mediabunny";

type PacketSinkClass = typeof EncodedPacketSink;

export async function keyPacketTimes(
  input: Input,
  Sink: PacketSinkClass,
  maxTime: number,
  signal: AbortSignal | undefined,
  abort: () => Error,
): Promise<number[]> {
  const track = await input.getPrimaryVideoTrack();
  if (!track) return [];
  const sink = new Sink(track);
  const out: number[] = [];
  let n = 0;
  for await (const packet of sink.packets(undefined, undefined, { metadataOnly: true })) {
    if (signal?.aborted) throw abort();
    if (packet.timestamp > maxTime) break;
    if (packet.type === "key") out.push(packet.timestamp);
    // Long files: let the page breathe every 200 packets.
    if (++n % 200 === 0) await new Promise((r) => setTimeout(r, 0));
  }
  return out;
}
