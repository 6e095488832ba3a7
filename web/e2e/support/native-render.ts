// A stand-in for the program's native clip render, as commands of the
// stand-in host: the probe answers a source's display size and frame times
// (read by ffprobe), the job takes the frames in order, each only once the
// page has sent a cue at or after its time (or said there are no more),
// reports progress as it goes and writes a small file under the partial
// name, and the cue pushes are kept for the test to read.
//
//   const render = nativeRenderStandIn(() => page, (p) => path.join(dir, p), files);
//   host = await installStandInHost(page, { commands: { ...render.commands } });
//   ... render.jobs[0].cues, render.jobs[0].pushes
import type { Page } from "playwright-core";
import { probeFrames, probeVideo } from "./sources";
import type { RawArgs } from "./stand-in-host";

export interface StandInCue {
  t: number;
  panels: { sx: number; sy: number; sw: number; sh: number; dx: number; dy: number; dw: number; dh: number }[];
  overlay: null | "same" | { top: number; rows: number; offset: number; length: number };
}

export interface StandInPush {
  cues: StandInCue[];
  end: boolean;
  // The overlay bytes each new overlay of the push names, by cue index in the push.
  overlays: Map<number, Buffer>;
  // What the job had reported of its output time when the push came.
  reportedOutputSec: number;
  headers: Record<string, string>;
}

export interface StandInJob {
  args: Record<string, any>;
  frameTimes: number[];
  pushes: StandInPush[];
  cancelled: boolean;
  // The job's frames taken before a cue had come for them (none when the
  // page keeps its plan ahead).
  waited: number;
  ended: Promise<void>;
}

interface Segment {
  startSec: number;
  endSec: number;
}

// The display size, rate and frames (sorted) of a file.
function probe(file: string) {
  const info = probeVideo<{ streams: Record<string, any>[] }>(
    file,
    "stream=width,height,sample_aspect_ratio,avg_frame_rate",
  );
  const s = info.streams[0];
  const [num, den] = String(s.sample_aspect_ratio ?? "1:1")
    .split(":")
    .map(Number);
  const aspect = num > 0 && den > 0 ? num / den : 1;
  const [rn, rd] = String(s.avg_frame_rate).split("/").map(Number);
  const frames = probeFrames(file).map((f) => ({ t: f.t, d: Number.isFinite(f.d) ? f.d : rd / rn }));
  return {
    displayWidth: Math.round((s.width * aspect) / 2) * 2,
    displayHeight: s.height,
    codedWidth: s.width,
    codedHeight: s.height,
    rotation: 0,
    sampleAspect: [num || 1, den || 1],
    frameRate: rn / rd,
    durationSec: frames.length ? frames[frames.length - 1].t + frames[frames.length - 1].d : 0,
    frames,
  };
}

// The frames a render of `segments` takes: those overlapping a segment.
const framesOf = (frames: { t: number; d: number }[], segments: Segment[] | null) =>
  frames
    .filter((f) => !segments || segments.some((s) => f.t < s.endSec - 1e-9 && f.t + f.d > s.startSec + 1e-9))
    .map((f) => f.t);

const outputTime = (segments: Segment[] | null, t: number) => {
  if (!segments) return t;
  let before = 0;
  for (const s of segments) {
    if (s.endSec > t) return before + Math.max(0, t - s.startSec);
    before += s.endSec - s.startSec;
  }
  return before;
};

export function nativeRenderStandIn(
  page: () => Page,
  fileOf: (nativePath: string) => string,
  files: Map<string, Buffer>,
  options: { reportEvery?: number } = {},
) {
  const jobs: StandInJob[] = [];
  const byId = new Map<string, StandInJob & { cuesUntil: number; end: boolean; wake(): void }>();
  const send = (args: Record<string, any>, sequence: number, message: unknown) =>
    page().evaluate((m) => (window as any).__HALVEX_NATIVE_JOB_DISPATCH__(m), {
      sessionId: args.sessionId,
      jobId: args.jobId,
      sequence,
      message,
    } as unknown);

  async function run(job: StandInJob & { cuesUntil: number; end: boolean; wake(): void }) {
    const { args } = job;
    const every = options.reportEvery ?? 6;
    let sequence = 0;
    const segments: Segment[] | null = args.segments ?? null;
    try {
      for (let i = 0; i < job.frameTimes.length; i++) {
        const t = job.frameTimes[i];
        if (args.cues) {
          if (job.cuesUntil < t - 1e-4 && !job.end) job.waited++;
          const deadline = Date.now() + 10_000;
          while (job.cuesUntil < t - 1e-4 && !job.end) {
            if (job.cancelled) return;
            if (Date.now() > deadline) {
              await send(args, sequence++, {
                type: "error",
                payload: { message: "The render stopped: the page sent no frame plan for 30 seconds." },
              });
              return;
            }
            await new Promise<void>((resolve) => {
              job.wake = resolve;
              setTimeout(resolve, 50);
            });
          }
        }
        if (job.cancelled) return;
        // A frame's worth of work.
        await new Promise((r) => setTimeout(r, 2));
        if (i % every === every - 1 || i === job.frameTimes.length - 1) {
          const outputSec = outputTime(segments, t) + 1 / 30;
          (job as { reported?: number }).reported = outputSec;
          await send(args, sequence++, {
            type: "progress",
            payload: { frames: i + 1, outputSec, sourceSec: t, ratio: Math.min(0.99, (i + 1) / job.frameTimes.length) },
          });
        }
      }
      const bytes = Buffer.from(`stand-in render of ${job.frameTimes.length} frames`);
      files.set(String(args.partialFileName), bytes);
      await send(args, sequence++, {
        type: "result",
        payload: {
          frames: job.frameTimes.length,
          durationSec: outputTime(segments, job.frameTimes.at(-1) ?? 0),
          fileSize: bytes.byteLength,
          width: args.width,
          height: args.height,
          bitrate: args.bitrate,
          encodeSec: 0.1,
          fps: 300,
        },
      });
    } finally {
      byId.delete(String(args.jobId));
    }
  }

  const commands = {
    probe_trovel_render_source: ({ filePath, segments }: { filePath: string; segments: Segment[] | null }) => {
      const p = probe(fileOf(filePath));
      const { frames, ...rest } = p;
      return { ...rest, hasAudio: false, frameTimes: framesOf(frames, segments) };
    },
    start_trovel_clip_render: (args: Record<string, any>) => {
      const p = probe(fileOf(args.filePath));
      let resolveEnded: () => void = () => {};
      const job = {
        args,
        frameTimes: framesOf(p.frames, args.segments ?? null),
        pushes: [],
        cancelled: false,
        waited: 0,
        ended: new Promise<void>((r) => (resolveEnded = r)),
        cuesUntil: -Infinity,
        end: false,
        wake: () => {},
      };
      jobs.push(job);
      byId.set(String(args.jobId), job);
      setTimeout(() => void run(job).finally(resolveEnded), 0);
      return null;
    },
    push_trovel_clip_render_cues: ({ headers, body }: RawArgs) => {
      const jobId = decodeURIComponent(headers["x-trovel-job-id"]);
      const job = byId.get(jobId);
      if (!job) throw new Error("The render this frame plan is for is not running.");
      const buf = Buffer.from(body);
      const length = buf.readUInt32LE(0);
      const json = JSON.parse(buf.subarray(4, 4 + length).toString("utf8")) as { cues: StandInCue[]; end: boolean };
      const payload = buf.subarray(4 + length);
      const overlays = new Map<number, Buffer>();
      json.cues.forEach((c, i) => {
        if (c.overlay && c.overlay !== "same")
          overlays.set(i, Buffer.from(payload.subarray(c.overlay.offset, c.overlay.offset + c.overlay.length)));
      });
      job.pushes.push({
        cues: json.cues,
        end: json.end,
        overlays,
        reportedOutputSec: (job as { reported?: number }).reported ?? 0,
        headers,
      });
      if (json.cues.length) job.cuesUntil = json.cues[json.cues.length - 1].t;
      job.end ||= json.end;
      job.wake();
      return { accepted: json.cues.length, queuedSec: 0 };
    },
    cancel_trovel_native_job: ({ jobId }: { jobId: string }) => {
      const job = byId.get(jobId);
      if (job) {
        job.cancelled = true;
        job.wake();
      }
      return null;
    },
  };
  return { commands, jobs };
}

// The cues of a job in order, each with the overlay bytes it names ("same"
// resolved to the last picture sent).
export function resolvedCues(job: StandInJob): (StandInCue & { picture: Buffer | null; repeated: boolean })[] {
  const out: (StandInCue & { picture: Buffer | null; repeated: boolean })[] = [];
  let last: { top: number; rows: number; bytes: Buffer } | null = null;
  for (const push of job.pushes)
    push.cues.forEach((c, i) => {
      if (c.overlay === null) last = null;
      else if (c.overlay !== "same") last = { ...c.overlay, bytes: push.overlays.get(i)! };
      out.push({
        ...c,
        overlay:
          c.overlay === "same" && last
            ? { top: last.top, rows: last.rows, offset: 0, length: last.bytes.length }
            : c.overlay,
        picture: last?.bytes ?? null,
        repeated: c.overlay === "same",
      });
    });
  return out;
}

export { outputTime };
