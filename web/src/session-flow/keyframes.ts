// Key packet times of a video, read from its container metadata through the
// media scheme (native files) or the file's own bytes.
import { EncodedPacketSink } from "mediabunny";
import { abortError } from "../jobs/nativeJobs";
import { keyPacketTimes } from "../media/keyPackets";
import { openMediaInput } from "../media/mediaInput";

export async function keyframesOf(file: File, maxTime: number, signal?: AbortSignal): Promise<number[]> {
  const input = await openMediaInput(file);
  try {
    return await keyPacketTimes(input, EncodedPacketSink, maxTime, signal, abortError);
  } finally {
    input.dispose();
  }
}
