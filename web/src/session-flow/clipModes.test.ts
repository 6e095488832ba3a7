import { afterEach, beforeEach, expect, test, vi } from "vitest";
import {
  type ClipPayload,
  activeAfterDelete,
  clipFingerprint,
  listChange,
  readStoredClips,
  sameStoredClips,
  startAiPoller,
} from "./clipModes";

const clip = (
  index: number,
  segments: ClipPayload["segments"] = [{ orderIndex: 0, startSec: 1, endSec: 2, wordStartIdx: 0, wordEndIdx: 3 }],
  label?: string,
): ClipPayload => ({
  index,
  startSec: 1,
  endSec: 2,
  ...(label ? { label } : {}),
  segments,
});

test.each([
  ["a label", clip(0, undefined, "Hook"), clip(0)],
  ["word indices", clip(0, [{ orderIndex: 0, startSec: 1, endSec: 2, wordStartIdx: 0, wordEndIdx: 4 }]), clip(0)],
  ["absent word indices", clip(0, [{ orderIndex: 0, startSec: 1, endSec: 2 }]), clip(0)],
  ["segment order", clip(0, [{ orderIndex: 1, startSec: 1, endSec: 2, wordStartIdx: 0, wordEndIdx: 3 }]), clip(0)],
  ["a segment time", clip(0, [{ orderIndex: 0, startSec: 1, endSec: 2.5, wordStartIdx: 0, wordEndIdx: 3 }]), clip(0)],
])("the fingerprint tells clips apart by %s", (_name, a, b) => {
  expect(clipFingerprint(a)).not.toBe(clipFingerprint(b));
  expect(sameStoredClips([a], [b])).toBe(false);
  expect(sameStoredClips([a], [structuredClone(a)])).toBe(true);
});

test("a label and its neighbours cannot run together", () => {
  expect(clipFingerprint({ ...clip(1), label: "2" })).not.toBe(clipFingerprint({ ...clip(12), label: "" }));
});

test("stored lists drop malformed entries and sort by index", () => {
  const stored = readStoredClips([
    clip(3),
    { index: "x" },
    null,
    { index: 1, startSec: 0, endSec: 4, segments: [{ startSec: 0, endSec: 4 }, "bad"] },
  ]);
  expect(stored.map((c) => c.index)).toEqual([1, 3]);
  expect(stored[0].segments).toEqual([{ orderIndex: 0, startSec: 0, endSec: 4 }]);
  expect(readStoredClips({ clips: [] })).toEqual([]);
});

test("a number held twice is kept by its first clip and the later one takes the next past the highest, the same on every read", () => {
  const raw = [clip(2, undefined, "c"), clip(0, undefined, "a"), clip(2, undefined, "d"), clip(3, undefined, "e")];
  const read = readStoredClips(raw);
  expect(read.map((c) => [c.index, c.label])).toEqual([
    [0, "a"],
    [2, "c"],
    [3, "e"],
    [4, "d"],
  ]);
  expect(readStoredClips(structuredClone(raw))).toEqual(read);
});

test("a delete made again on a list read anew takes out the one clip the user chose, also when its number changed", () => {
  const before = readStoredClips([clip(0, undefined, "a"), clip(2, undefined, "c"), clip(2, undefined, "d")]);
  const change = listChange(
    before,
    before.filter((c) => c.label !== "d"),
  );
  // Meanwhile an agent appended "e" with the number the page had given "d".
  const now = readStoredClips([
    clip(0, undefined, "a"),
    clip(2, undefined, "c"),
    clip(2, undefined, "d"),
    clip(3, undefined, "e"),
  ]);
  expect(change(now).map((c) => [c.index, c.label])).toEqual([
    [0, "a"],
    [2, "c"],
    [3, "e"],
  ]);
});

test.each([
  ["deleting the active middle clip selects the next", 1, 1, [0, 2], 2],
  ["deleting the active last clip selects the new last", 2, 2, [0, 1], 1],
  ["deleting another clip keeps the active one", 2, 0, [0, 1], 0],
  ["deleting the only clip", 0, 0, [], 0],
  ["indices with gaps", 4, 4, [1, 7], 7],
])("%s", (_name, deleted, current, remaining, expected) => {
  expect(
    activeAfterDelete(
      deleted,
      current,
      remaining.map((index) => ({ index })),
    ),
  ).toBe(expected);
});

describe_poller();
function describe_poller() {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("the AI list is read at once and every 500 ms, without overlap, and only a changed list is applied", async () => {
    let record: unknown = [clip(0)];
    let last: ClipPayload[] = [clip(0)];
    const pending: ((v: unknown) => void)[] = [];
    const applied: ClipPayload[][] = [];
    let slow = false;
    const read = vi.fn(() => (slow ? new Promise((resolve) => pending.push(resolve)) : Promise.resolve(record)));
    const stop = startAiPoller({
      read,
      lastStored: () => last,
      ready: () => true,
      apply: (s) => applied.push((last = s)),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(1);
    expect(applied).toEqual([]);

    record = [clip(0), clip(1, undefined, "Agent pick")];
    await vi.advanceTimersByTimeAsync(500);
    expect(applied).toHaveLength(1);
    expect(applied[0].map((c) => c.label ?? "")).toEqual(["", "Agent pick"]);

    slow = true;
    await vi.advanceTimersByTimeAsync(1500);
    expect(read).toHaveBeenCalledTimes(3);
    pending[0]([clip(5)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(applied.at(-1)?.map((c) => c.index)).toEqual([5]);
    stop();
    slow = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  test("nothing is read while the session has no words, and a failed read is retried on the next tick", async () => {
    let ready = false;
    const errors: unknown[] = [];
    const read = vi.fn().mockRejectedValueOnce(new Error("locked")).mockResolvedValue([]);
    const stop = startAiPoller({
      read,
      lastStored: () => [],
      ready: () => ready,
      apply: () => {},
      onError: (e) => errors.push(e),
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(read).not.toHaveBeenCalled();
    ready = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(errors).toHaveLength(1);
    expect(read).toHaveBeenCalledTimes(2);
    stop();
  });
}
