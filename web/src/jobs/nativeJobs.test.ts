import { describe, expect, it } from "vitest";
import { NativeJobError, createNativeJobClient, createNativeJobId, type JobMessage } from "./nativeJobs";

interface Sent {
  command: string;
  args: Record<string, unknown>;
}

// A page scope of its own and a command channel that records every call;
// `start` decides how the start command answers.
function setup(
  start: () => Promise<unknown> = () => Promise.resolve(null),
  ready: () => Promise<unknown> = () => Promise.resolve(null),
) {
  const sent: Sent[] = [];
  const scope: Record<string, unknown> = {};
  const invoke = (<T>(command: string, args: Record<string, unknown> = {}) => {
    sent.push({ command, args });
    if (command === "frontend_ready") return ready() as Promise<T>;
    if (command === "cancel_trovel_native_job") return Promise.reject(new Error("cancel failed")) as Promise<T>;
    return start() as Promise<T>;
  }) as Parameters<typeof createNativeJobClient>[0];
  const client = createNativeJobClient(invoke, scope);
  const session = client.getFrontendSessionId();
  const deliver = (jobId: string, sequence: number, type: string, payload: unknown, sessionId = session) =>
    (scope.__HALVEX_NATIVE_JOB_DISPATCH__ as (m: JobMessage) => void)({
      sessionId,
      jobId,
      sequence,
      message: { type, payload },
    });
  const cancels = () => sent.filter((s) => s.command === "cancel_trovel_native_job");
  return { client, scope, sent, session, deliver, cancels };
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

describe("runNativeJob", () => {
  it("says when the job has started: after the start command answered, never when it failed", async () => {
    const ok = setup();
    let started = 0;
    const job = ok.client.runNativeJob({
      jobId: "j1",
      startCommand: "start_prepare_transcription_audio",
      onStarted: () => started++,
    });
    await flush();
    expect(started).toBe(1);
    ok.deliver("j1", 0, "result", 7);
    await expect(job).resolves.toBe(7);

    const failing = setup(() => Promise.reject(new Error("busy")));
    let failedStarted = 0;
    await expect(
      failing.client.runNativeJob({
        jobId: "j2",
        startCommand: "start_prepare_transcription_audio",
        onStarted: () => failedStarted++,
      }),
    ).rejects.toThrow("busy");
    expect(failedStarted).toBe(0);
  });

  it("restores the order of messages by sequence", async () => {
    const cases: { name: string; order: [number, string][]; progress: number[] }[] = [
      {
        name: "1, 0, 2",
        order: [
          [1, "progress"],
          [0, "progress"],
          [2, "result"],
        ],
        progress: [0, 1],
      },
      {
        name: "result before the last progress",
        order: [
          [0, "progress"],
          [1, "progress"],
          [3, "result"],
          [2, "progress"],
        ],
        progress: [0, 1, 2],
      },
      {
        name: "repeats ignored",
        order: [
          [0, "progress"],
          [0, "progress"],
          [1, "progress"],
          [0, "progress"],
          [2, "result"],
        ],
        progress: [0, 1],
      },
    ];
    for (const c of cases) {
      const { client, deliver, sent, session } = setup();
      const seen: number[] = [];
      const job = client.runNativeJob<string>({
        jobId: "winml-1",
        startCommand: "start_prepare_transcription_audio",
        args: { path: "/v.mp4", sessionId: "forged", jobId: "forged" },
        onProgress: (p) => seen.push((p as { n: number }).n),
      });
      await flush();
      expect(sent.map((s) => s.command)).toEqual(["frontend_ready", "start_prepare_transcription_audio"]);
      expect(sent[1].args).toEqual({ path: "/v.mp4", sessionId: session, jobId: "winml-1" });
      for (const [seq, type] of c.order) deliver("winml-1", seq, type, type === "result" ? "done" : { n: seq });
      await expect(job, c.name).resolves.toBe("done");
      expect(seen, c.name).toEqual(c.progress);
    }
  });

  it("ignores messages of other sessions and unknown jobs and rejects with the job's error", async () => {
    const { client, deliver, scope } = setup();
    const job = client.runNativeJob({ jobId: "whisper-1", startCommand: "start_prepare_transcription_audio" });
    await flush();
    deliver("whisper-1", 0, "result", "stale page", "frontend-old");
    deliver("other", 0, "result", "not mine");
    deliver("whisper-1", 0, "error", { message: "Model missing", code: "E_MODEL", fatal: true });
    const error = await job.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(NativeJobError);
    expect(error).toMatchObject({ name: "NativeJobError", message: "Model missing", code: "E_MODEL", fatal: true });
    expect((scope.__HALVEX_NATIVE_JOB_HANDLERS__ as Map<string, unknown>).size).toBe(0);
    // Messages after the end change nothing.
    deliver("whisper-1", 1, "result", "late");
  });

  it("aborts at once and sends the cancel command, before or during the start", async () => {
    const before = setup();
    const ctrl = new AbortController();
    ctrl.abort();
    await expect(
      before.client.runNativeJob({
        jobId: "a-1",
        startCommand: "start_prepare_transcription_audio",
        signal: ctrl.signal,
      }),
    ).rejects.toMatchObject({
      name: "AbortError",
      message: "Conversion aborted",
    });
    expect(before.sent.map((s) => s.command)).toEqual(["frontend_ready"]);

    let failStart!: (e: unknown) => void;
    const during = setup(() => new Promise((_, reject) => (failStart = reject)));
    const live = new AbortController();
    const job = during.client.runNativeJob({
      jobId: "a-2",
      startCommand: "start_prepare_transcription_audio",
      signal: live.signal,
    });
    await flush();
    live.abort();
    await expect(job).rejects.toMatchObject({ name: "AbortError" });
    expect(during.cancels()).toEqual([
      { command: "cancel_trovel_native_job", args: { sessionId: during.session, jobId: "a-2" } },
    ]);
    failStart("Native job id is already active");
    await flush();
    await expect(job).rejects.toMatchObject({ name: "AbortError" });
  });

  it("cancels the job when the progress callback throws", async () => {
    const { client, deliver, cancels, session } = setup();
    const thrown = new Error("render view gone");
    const job = client.runNativeJob({
      jobId: "p-1",
      startCommand: "start_prepare_transcription_audio",
      onProgress: () => {
        throw thrown;
      },
    });
    await flush();
    deliver("p-1", 0, "progress", { ratio: 0.1 });
    deliver("p-1", 1, "result", "ignored");
    await expect(job).rejects.toBe(thrown);
    expect(cancels()).toEqual([{ command: "cancel_trovel_native_job", args: { sessionId: session, jobId: "p-1" } }]);
  });

  it("fails with a failing start command, and retries frontend_ready after its failure", async () => {
    const started = setup(() => Promise.reject("Frontend session is no longer active"));
    await expect(
      started.client.runNativeJob({ jobId: "s-1", startCommand: "start_prepare_transcription_audio" }),
    ).rejects.toBe("Frontend session is no longer active");

    let readyCalls = 0;
    const flaky = setup(undefined, () => (++readyCalls === 1 ? Promise.reject("not yet") : Promise.resolve(null)));
    await expect(
      flaky.client.runNativeJob({ jobId: "r-1", startCommand: "start_prepare_transcription_audio" }),
    ).rejects.toBe("not yet");
    const job = flaky.client.runNativeJob({ jobId: "r-2", startCommand: "start_prepare_transcription_audio" });
    await flush();
    flaky.deliver("r-2", 0, "result", 7);
    await expect(job).resolves.toBe(7);
    expect(readyCalls).toBe(2);
    expect(flaky.sent.filter((s) => s.command === "start_prepare_transcription_audio")).toHaveLength(1);
  });
});

describe("identifiers", () => {
  it("uses the identifier rule of the native side", () => {
    const { client } = setup();
    expect(client.getFrontendSessionId()).toMatch(/^frontend-[0-9a-f-]{36}$/);
    expect(client.getFrontendSessionId()).toBe(client.getFrontendSessionId());
    expect(createNativeJobId("prepare-audio")).toMatch(/^prepare-audio-[A-Za-z0-9_-]{1,146}$/);
  });
});
