import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createCloseGuard, DebouncedWriter, flushAllProjectWrites } from "./writes";

interface Item {
  id: string;
  n: number;
}

// A write that can be held open and made to fail.
function harness(debounceMs = 500) {
  const written: number[] = [];
  const errors: unknown[] = [];
  let failing = false;
  let gate: { promise: Promise<void>; open(): void } | null = null;
  const writer = new DebouncedWriter<Item>({
    debounceMs,
    key: (i) => i.id,
    async flush(i) {
      if (gate) await gate.promise;
      if (failing) throw new Error("SQLITE_FULL");
      written.push(i.n);
    },
    onError: (e) => errors.push(e),
  });
  return {
    writer,
    written,
    errors,
    fail: (on: boolean) => (failing = on),
    hold() {
      let open!: () => void;
      const promise = new Promise<void>((r) => (open = r));
      gate = { promise, open: () => ((gate = null), open()) };
      return gate;
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("debounced project writer", () => {
  test("ten schedules within 400 ms become one write of the tenth, 500 ms after the last", async () => {
    const h = harness();
    for (let n = 1; n <= 10; n++) {
      h.writer.schedule({ id: "p", n });
      await vi.advanceTimersByTimeAsync(40);
    }
    await vi.advanceTimersByTimeAsync(459);
    expect(h.written).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.written).toEqual([10]);
    expect(h.writer.keys()).toEqual([]);
  });

  test("a schedule during a running write writes the newer item after it, the first once", async () => {
    const h = harness();
    const gate = h.hold();
    h.writer.schedule({ id: "p", n: 1 });
    await vi.advanceTimersByTimeAsync(500);
    h.writer.schedule({ id: "p", n: 2 });
    await vi.advanceTimersByTimeAsync(500);
    gate.open();
    await vi.advanceTimersByTimeAsync(0);
    await h.writer.flush();
    expect(h.written).toEqual([1, 2]);
  });

  test("a failed write keeps its item for the next flush", async () => {
    const h = harness();
    h.fail(true);
    h.writer.schedule({ id: "p", n: 1 });
    await vi.advanceTimersByTimeAsync(500);
    expect(h.errors).toHaveLength(1);
    h.fail(false);
    await h.writer.flush();
    expect(h.written).toEqual([1]);
  });

  test("pause waits for the running write; nothing is written until resume", async () => {
    const h = harness();
    const gate = h.hold();
    const run = h.writer.scheduleImmediate({ id: "p", n: 1 });
    let paused = false;
    const pause = h.writer.pause("p").then(() => (paused = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(paused).toBe(false);
    gate.open();
    await Promise.all([run, pause]);
    h.writer.schedule({ id: "p", n: 2 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.written).toEqual([1]);
    h.writer.resume("p");
    await vi.advanceTimersByTimeAsync(500);
    expect(h.written).toEqual([1, 2]);
  });

  test("discard during a paused run fails it and the item is never written", async () => {
    const h = harness();
    await h.writer.pause("p");
    const run = h.writer.scheduleImmediate({ id: "p", n: 1 }).catch((e) => e);
    await h.writer.discard("p");
    expect(await run).toMatchObject({ name: "AbortError", message: "Project writes were discarded." });
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.written).toEqual([]);
  });

  test("different projects write independently", async () => {
    const h = harness();
    h.writer.schedule({ id: "a", n: 1 });
    h.writer.schedule({ id: "b", n: 2 });
    await h.writer.flush();
    expect(h.written.sort()).toEqual([1, 2]);
  });
});

describe("window close", () => {
  test("a refusing store keeps the window open with the notice; closing again after it recovers closes", async () => {
    const h = harness();
    const notices: unknown[] = [];
    let destroyed = 0;
    const registrations = { retryPendingRegistrations: async () => [] };
    const guard = createCloseGuard({
      flush: () =>
        flushAllProjectWrites({ session: h.writer, settings: h.writer, renderQueue: h.writer, registrations }),
      reportFailure: (e) => notices.push(e),
      window: { onCloseRequested: async () => {}, destroy: async () => void destroyed++ },
    });
    h.fail(true);
    h.writer.schedule({ id: "p", n: 1 });
    await guard.onCloseRequested();
    expect(destroyed).toBe(0);
    expect(notices).toHaveLength(1);
    h.fail(false);
    await guard.onCloseRequested();
    expect(destroyed).toBe(1);
    expect(h.written).toEqual([1]);
  });

  test("a close request while the flush runs is ignored", async () => {
    const h = harness();
    const gate = h.hold();
    let destroyed = 0;
    const guard = createCloseGuard({
      flush: () => h.writer.flush(),
      reportFailure: () => {},
      window: { onCloseRequested: async () => {}, destroy: async () => void destroyed++ },
    });
    h.writer.schedule({ id: "p", n: 1 });
    const first = guard.onCloseRequested();
    await guard.onCloseRequested();
    expect(guard.isClosing()).toBe(true);
    gate.open();
    await first;
    expect(destroyed).toBe(1);
  });
});
