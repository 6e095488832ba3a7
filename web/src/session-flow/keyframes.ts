// Key packet times of a video, read from its container metadata through the
// media scheme (native files) or the file's own bytes.
import { EncodedPacketSink } from "mediabunny";
import { abortError } from "../jobs/nativeJobs";
import { openMediaInput } from "../media/mediaSource";

export async function keyframesOf(file: File, maxTime: number, signal?: AbortSignal): Promise<number[]> {
  const input = await openMediaInput(file);
  try {
    const track = await input.getPrimaryVideoTrack();
    if (!track) return [];
    const sink = new EncodedPacketSink(track);
    const out: number[] = [];
    let n = 0;
    for await (const packet of sink.packets(undefined, undefined, { metadataOnly: true })) {
      if (signal?.aborted) throw abortError();
      if (packet.timestamp > maxTime) break;
      if (packet.type === "key") out.push(packet.timestamp);
      if (++n % 200 === 0) await new Promise((r) => setTimeout(r, 0));
    }
    return out;
  } finally {
    input.dispose();
  }
}
