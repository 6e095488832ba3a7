import { expect, test } from "vitest";
import type { ClipSession } from "./state";

// Every in-place write below must be refused by the type checker: the build
// runs `tsc`, which fails on an expectation of an error that does not come.
function writesTheCheckerRefuses(s: ClipSession) {
  // @ts-expect-error a list of the session cannot grow in place
  s.aiClips.push(s.aiClips[0]);
  // @ts-expect-error nor be sorted in place
  s.clips.sort((a, b) => a.index - b.index);
  // @ts-expect-error a clip's times are its own
  s.clips[0].startSec = 1;
  // @ts-expect-error and so are its segments'
  s.manualClips[0].segments[0].endSec = 3;
  // @ts-expect-error a word of the range keeps its text
  s.rangeWords[0].text = "edited";
  // @ts-expect-error a stored clip keeps its segments
  s.storedAi[0].segments.push({ orderIndex: 1, startSec: 0, endSec: 1 });
  // @ts-expect-error the session's own fields change only through the controller
  s.clipStart = 2;
}

test("the session's type is read-only all the way down", () => {
  expect(writesTheCheckerRefuses).toBeTypeOf("function");
});
