// The stored form of auto-part clips: the word runs each clip covers, with
// the clip's own segment times, or its bare range when there are no words.
import type { TimedWord } from "../captions/words";
import { type Clip, wordRangesOfClip } from "../session/clips";
import type { ClipPayload } from "./clipModes";

export function storedAutoParts(
  clips: readonly Clip[],
  rangeWords: readonly TimedWord[] = [],
  rangeLength = Infinity,
): ClipPayload[] {
  return clips.map((c) => {
    const runs = rangeWords.length ? wordRangesOfClip(c, rangeWords) : [];
    if (!runs.length)
      return {
        index: c.index,
        startSec: c.startSec,
        endSec: c.endSec,
        segments: [{ orderIndex: 0, startSec: c.startSec, endSec: c.endSec }],
      };
    return {
      index: c.index,
      startSec: c.startSec,
      endSec: c.endSec,
      segments: runs.map((r, i) => {
        const own = c.segments[i];
        return {
          orderIndex: i,
          startSec: own ? own.startSec : rangeWords[r.wordStartIdx].start,
          endSec: own ? own.endSec : Math.min(rangeLength, rangeWords[r.wordEndIdx].end),
          wordStartIdx: r.wordStartIdx,
          wordEndIdx: r.wordEndIdx,
        };
      }),
    };
  });
}
