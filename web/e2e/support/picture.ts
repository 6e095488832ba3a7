// Checks a rendered clip against its source frame by frame: FFmpeg decodes
// the output and makes the reference of every frame (the same source frame
// cropped and scaled as the layout asks), and the luma planes are compared.
import { execFileSync } from "node:child_process";
import { makeTestVideo } from "./media";

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PictureCase {
  output: string;
  source: string;
  // Source frames of the clip: [first, first + count).
  firstFrame: number;
  count: number;
  // The source rectangle shown (whole pixels) and the output size.
  crop: Box;
  size: { width: number; height: number };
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
  // Consecutive frames: mean luma change of the reference and of the output.
  moves: { reference: number; output: number }[];
}

function gray(args: string[], frameSize: number): Buffer[] {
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
  const { x, y, width, height } = want.crop;
  const output = gray(["-i", want.output], W * H);
  const reference = gray(
    [
      "-i",
      want.source,
      "-vf",
      `trim=start_frame=${want.firstFrame}:end_frame=${want.firstFrame + want.count},setpts=PTS-STARTPTS,crop=${width}:${height}:${x}:${y},scale=${W}:${H}:flags=bilinear`,
    ],
    W * H,
  );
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
  const report: PictureReport = { frames: output.length, psnr: [], boxPsnr: [], boxCovered: [], moves: [] };
  for (let i = 0; i < output.length; i++) {
    const o = output[i];
    const r = reference[i];
    let sum = 0;
    let n = 0;
    let boxSum = 0;
    let boxN = 0;
    let covered = 0;
    let moveRef = 0;
    let moveOut = 0;
    let moveN = 0;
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
        if (i > 0) {
          moveRef += Math.abs(r[at] - reference[i - 1][at]);
          moveOut += Math.abs(o[at] - output[i - 1][at]);
          moveN++;
        }
      }
    }
    report.psnr.push(psnrOf(sum, n));
    report.boxPsnr.push(psnrOf(boxSum, boxN));
    report.boxCovered.push(boxN ? covered / boxN : 0);
    if (i > 0) report.moves.push({ reference: moveRef / moveN, output: moveOut / moveN });
  }
  return report;
}

// The failures of a report against the checks every picture must pass: each
// frame within 30 dB of its source frame, the picture moving where the source
// does, and the caption box holding captions exactly when they are on.
export function pictureFailures(want: PictureCase, report: PictureReport, minPsnr = 30): string[] {
  const failures: string[] = [];
  const low = report.psnr.map((p, i) => [i, p] as const).filter(([, p]) => p < minPsnr);
  if (low.length)
    failures.push(
      `${low.length} of ${report.frames} frames under ${minPsnr} dB (first: frame ${low[0][0]} at ${low[0][1].toFixed(1)} dB)`,
    );
  const moving = report.moves.filter((m) => m.reference > 0.5);
  if (moving.length < report.moves.length / 2)
    failures.push(`the source moves in only ${moving.length} of ${report.moves.length} frame pairs`);
  const still = moving.filter((m) => m.output < m.reference / 2);
  if (still.length) failures.push(`${still.length} of ${moving.length} moving frame pairs stand still in the output`);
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

// The moving source of the picture checks: 1920×1024, so that the centred
// windows of both formats fall on whole pixels: 576×1024 at x 672 (9:16) and
// 1024×1024 at x 448 (1:1).
export const PICTURE_SOURCE = { width: 1920, height: 1024, rate: 30, seconds: 3 };
export const PICTURE_CROPS: Record<string, { crop: Box; size: { width: number; height: number } }> = {
  "vertical-short": { crop: { x: 672, y: 0, width: 576, height: 1024 }, size: { width: 1080, height: 1920 } },
  instagram: { crop: { x: 448, y: 0, width: 1024, height: 1024 }, size: { width: 1080, height: 1080 } },
};
export const PICTURE_SEGMENT = { startSec: 1, endSec: 2 };

export function makePictureSource(file: string, seconds = PICTURE_SOURCE.seconds): void {
  makeTestVideo(file, { ...PICTURE_SOURCE, seconds });
}

export interface PictureCaseOf {
  formatId: string;
  captions: boolean;
  canvas: boolean;
  segment: { startSec: number; endSec: number };
}

// Both paths (planes asked for, the default, and the canvas), captions on and
// off, both formats.
export const PICTURE_CASES: [string, PictureCaseOf][] = [false, true].flatMap((canvas) =>
  [true, false].flatMap((captions) =>
    Object.keys(PICTURE_CROPS).map(
      (formatId) =>
        [
          `${canvas ? "canvas asked" : "planes asked"}, captions ${captions ? "on" : "off"}, ${formatId}`,
          { formatId, captions, canvas, segment: PICTURE_SEGMENT },
        ] as [string, PictureCaseOf],
    ),
  ),
);

// What one rendered case must match: its output, the source frames, crop and caption box.
export function pictureCase(
  output: string,
  source: string,
  c: PictureCaseOf,
  captions: { box: Box | null; drawn: boolean[] },
): PictureCase {
  return {
    output,
    source,
    firstFrame: Math.round(c.segment.startSec * PICTURE_SOURCE.rate),
    count: Math.round((c.segment.endSec - c.segment.startSec) * PICTURE_SOURCE.rate),
    ...PICTURE_CROPS[c.formatId],
    captionBox: captions.box,
    captionFrames: captions.drawn,
    captions: c.captions,
  };
}
