// The transcript blocks a clip shows in the clip list: one per segment of a
// multi-segment clip, else the clip's own words.
import type { TimedWord } from "../captions/words";
import type { Clip } from "../session/clips";
import { formatClock } from "../widgets/text";
import { matchClipWords } from "./transcriptEdits";

export interface TranscriptBlock {
  label?: string;
  words: readonly TimedWord[];
  rangeIndices: number[];
  offset: number;
  window: { startSec: number; endSec: number };
}

export const formatSpan = (a: number, b: number): string => `${formatClock(a)}–${formatClock(b)}`;

const cache = new WeakMap<object, WeakMap<readonly TimedWord[], TranscriptBlock[]>>();

export function transcriptBlocks(clip: Clip, rangeWords: readonly TimedWord[]): TranscriptBlock[] {
  let perClip = cache.get(clip);
  if (!perClip) cache.set(clip, (perClip = new WeakMap()));
  const hit = perClip.get(rangeWords);
  if (hit) return hit;
  const segments = clip.segments.length ? clip.segments : [{ startSec: clip.startSec, endSec: clip.endSec }];
  const overlapping = (s: { startSec: number; endSec: number }) => {
    const words: TimedWord[] = [];
    const rangeIndices: number[] = [];
    rangeWords.forEach((w, i) => {
      if (w.end > s.startSec && w.start < s.endSec) {
        words.push(w);
        rangeIndices.push(i);
      }
    });
    return { words, rangeIndices };
  };
  let blocks: TranscriptBlock[];
  if (segments.length > 1) {
    blocks = segments.map((s) => ({
      label: formatSpan(s.startSec, s.endSec),
      ...overlapping(s),
      offset: 0,
      window: { ...s },
    }));
  } else if (clip.words.length) {
    blocks = [
      {
        words: clip.words,
        rangeIndices: matchClipWords(clip, rangeWords).map((m) => m.rangeIndex),
        offset: clip.startSec,
        window: { ...segments[0] },
      },
    ];
  } else {
    blocks = [{ ...overlapping(segments[0]), offset: 0, window: { ...segments[0] } }];
  }
  perClip.set(rangeWords, blocks);
  return blocks;
}
