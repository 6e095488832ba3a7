// Checks a rendered clip against its source frame by frame: FFmpeg decodes
// the output and makes the reference of every frame (the same source frame
// cropped and scaled as the layout asks), and the luma planes are compared.
import { execFileSync } from "node:child_process";

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PictureCase {
  output: string;
  // Output frames [first, first + count) only (all of them when absent).
  outputFirst?: number;
  // FFmpeg's input and filter arguments that make the reference frames: the
  // clip's source frames cropped and scaled as the layout asks.
  reference: string[];
  count: number;
  size: { width: number; height: number };
  // Output frames at which the source cuts to another scene.
  cuts?: number[];
  // Where the caption renderer draws, and on which frames it draws anything
  // (null: it draws nothing).
  captionBox: Box | null;
  captionFrames: boolean[];
  captions: boolean;
}

export interface PictureReport {
  frames: number;
  // Luma PSNR per frame outside the caption box (everywhere when captions are off).
  psnr: number[];
  // Luma PSNR per frame inside the caption box.
  boxPsnr: number[];
  // Share of the caption box's pixels far from the source, per frame.
  boxCovered: number[];
  // Luma PSNR per frame against the reference frames before and after its
  // own (the better of the two; -Infinity when it has neither).
  neighbourPsnr: number[];
  // Whether the reference changes from the frame before (not a still).
  moving: boolean[];
}

// The luma planes of every frame FFmpeg decodes through `args` (the input
// and its filters), `frameSize` bytes each.
export function gray(args: string[], frameSize: number): Buffer[] {
  const raw = execFileSync(
    "ffmpeg",
    ["-v", "error", ...args, "-an", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
    {
      maxBuffer: 1 << 30,
    },
  );
  const frames: Buffer[] = [];
  for (let at = 0; at + frameSize <= raw.length; at += frameSize) frames.push(raw.subarray(at, at + frameSize));
  return frames;
}

const inside = (b: Box | null, x: number, y: number) =>
  !!b && x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;

const psnrOf = (sum: number, n: number) =>
  n === 0 ? Infinity : sum === 0 ? 99 : 10 * Math.log10((255 * 255 * n) / sum);

export function comparePicture(want: PictureCase): PictureReport {
  const { width: W, height: H } = want.size;
  const output = gray(
    want.outputFirst === undefined
      ? ["-i", want.output]
      : [
          "-i",
          want.output,
          "-vf",
          `trim=start_frame=${want.outputFirst}:end_frame=${want.outputFirst + want.count},setpts=PTS-STARTPTS`,
        ],
    W * H,
  );
  const reference = gray(want.reference, W * H);
  if (output.length !== want.count) throw new Error(`the output has ${output.length} frames, not ${want.count}`);
  if (reference.length !== want.count) throw new Error(`the reference has ${reference.length} frames`);
  // The caption box grown by a few pixels (anti-aliased edges, chroma).
  const box = want.captionBox && {
    x: want.captionBox.x - 6,
    y: want.captionBox.y - 6,
    width: want.captionBox.width + 12,
    height: want.captionBox.height + 12,
  };
  const excluded = want.captions ? box : null;
  const report: PictureReport = {
    frames: output.length,
    psnr: [],
    boxPsnr: [],
    boxCovered: [],
    neighbourPsnr: [],
    moving: [],
  };
  for (let i = 0; i < output.length; i++) {
    const o = output[i];
    const r = reference[i];
    const before = reference[i - 1];
    const after = reference[i + 1];
    let sum = 0;
    let n = 0;
    let boxSum = 0;
    let boxN = 0;
    let covered = 0;
    let beforeSum = 0;
    let afterSum = 0;
    let change = 0;
    for (let py = 0; py < H; py++) {
      for (let px = 0; px < W; px++) {
        const at = py * W + px;
        const d = o[at] - r[at];
        if (inside(want.captionBox, px, py)) {
          boxSum += d * d;
          boxN++;
          if (Math.abs(d) > 40) covered++;
        }
        if (inside(excluded, px, py)) continue;
        sum += d * d;
        n++;
        if (before) {
          const b = o[at] - before[at];
          beforeSum += b * b;
          change += Math.abs(r[at] - before[at]);
        }
        if (after) {
          const a = o[at] - after[at];
          afterSum += a * a;
        }
      }
    }
    report.psnr.push(psnrOf(sum, n));
    report.boxPsnr.push(psnrOf(boxSum, boxN));
    report.boxCovered.push(boxN ? covered / boxN : 0);
    report.neighbourPsnr.push(
      Math.max(before ? psnrOf(beforeSum, n) : -Infinity, after ? psnrOf(afterSum, n) : -Infinity),
    );
    report.moving.push(!!before && change / n > 0.5);
  }
  return report;
}

// The failures of a report against the checks every picture must pass: each
// frame within 30 dB of its source frame and nearer to it than to the source
// frames beside it (no frame shown twice, late or early), and the caption box
// holding captions exactly when they are on.
export function pictureFailures(want: PictureCase, report: PictureReport, minPsnr = 30): string[] {
  const failures: string[] = [];
  const low = report.psnr.map((p, i) => [i, p] as const).filter(([, p]) => p < minPsnr);
  if (low.length)
    failures.push(
      `${low.length} of ${report.frames} frames under ${minPsnr} dB (first: frame ${low[0][0]} at ${low[0][1].toFixed(1)} dB)`,
    );
  // Around each cut every frame is its own source frame: no frame holds
  // part of the scene before and part of the scene after.
  for (const cut of want.cuts ?? []) {
    const from = Math.max(0, cut - 3);
    const near = report.psnr.slice(from, cut + 4);
    const worst = Math.min(...near);
    if (near.length < Math.min(report.frames, cut + 4) - from)
      failures.push(`frames around the cut at ${cut} are missing`);
    if (worst < minPsnr)
      failures.push(`a frame within 3 of the cut at output frame ${cut} is at ${worst.toFixed(1)} dB`);
  }
  const moving = report.moving.filter(Boolean).length;
  if (moving < (report.frames - 1) / 2)
    failures.push(`the source moves in only ${moving} of ${report.frames - 1} frame pairs`);
  const misplaced = report.psnr
    .map((p, i) => [i, p, report.neighbourPsnr[i]] as const)
    .filter(([i, p, q]) => (report.moving[i] || report.moving[i + 1]) && q >= p);
  if (misplaced.length)
    failures.push(
      `${misplaced.length} frames nearer to a neighbouring source frame than to their own (first: frame ${misplaced[0][0]}, ${misplaced[0][1].toFixed(1)} against ${misplaced[0][2].toFixed(1)} dB)`,
    );
  if (want.captionBox) {
    if (want.captions) {
      const bare = report.boxCovered.filter((c, i) => want.captionFrames[i] && c < 0.05).length;
      if (bare) failures.push(`${bare} frames without caption pixels in the caption box`);
    } else {
      const marked = report.boxPsnr.filter((p) => p < minPsnr).length;
      if (marked) failures.push(`${marked} frames with more than the source in the caption box`);
    }
  } else if (want.captions) failures.push("captions are on but the caption renderer drew nothing");
  return failures;
}

export const summary = (r: PictureReport) => {
  const finite = r.psnr.filter(Number.isFinite);
  return `min PSNR ${Math.min(...finite).toFixed(1)} dB, mean ${(finite.reduce((a, b) => a + b, 0) / finite.length).toFixed(1)} dB`;
};

// How near the captions of an output frame are to the caption renderer's
// own drawing: luma PSNR inside `box` of the output against the reference
// frame with `layer` (the renderer's straight-alpha RGBA over the box, read
// as BT.709 as the render tags its output) blended over it.
export function captionPsnr(output: Buffer, reference: Buffer, width: number, box: Box, layer: Uint8Array): number {
  let sum = 0;
  for (let y = 0; y < box.height; y++)
    for (let x = 0; x < box.width; x++) {
      const i = (y * box.width + x) * 4;
      const a = layer[i + 3] / 255;
      const luma = 16 + (219 * (0.2126 * layer[i] + 0.7152 * layer[i + 1] + 0.0722 * layer[i + 2])) / 255;
      const at = (box.y + y) * width + box.x + x;
      const d = output[at] - (reference[at] * (1 - a) + luma * a);
      sum += d * d;
    }
  return psnrOf(sum, box.width * box.height);
}
