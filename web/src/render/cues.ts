// The frame plan of a native render: for each frame time the native side
// will take, the panels of the layout (source rectangles as fractions of the
// display frame, destinations in output pixels) and the caption and branding
// overlay as straight-alpha rows, with the caption fills that invert the
// video as a second layer of the same rows, a picture sent once and then
// named "same" while it stays the same. Cues go out in batches that keep a
// little ahead of the render's progress.
import type { Segment } from "../timeline/clipTime";
import { sourceTimeToClip } from "../timeline/clipTime";
import { panelLayout, type FrameContext, type OverlayPicture } from "./compose";

export interface CuePanel {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  dx: number;
  dy: number;
  dw: number;
  dh: number;
}

export type CueOverlay =
  | null
  | "same"
  | {
      top: number;
      rows: number;
      offset: number;
      length: number;
      // The fills applied by difference after the picture is blended.
      difference?: { offset: number; length: number };
    };

export interface Cue {
  t: number;
  panels: CuePanel[];
  overlay: CueOverlay;
}

export interface CueBatch {
  cues: Cue[];
  end: boolean;
  // The overlays' bytes, one after another, as the cues' offsets name them.
  payload: Uint8Array;
  // Cut short by the size bound: the cues up to the time asked for go on in
  // the next batch.
  full: boolean;
}

// What draws the overlay of one time: null when nothing is drawn over the
// video; `stillKey` names a picture that stays the same while it does (null:
// it may change from frame to frame).
export interface OverlaySource {
  stillKey(time: number): string | null;
  paint(time: number): OverlayPicture | null;
}

// Seconds of output a batch runs ahead of the render's last reported output time.
export const CUE_LOOKAHEAD_SEC = 2;
// The most overlay bytes one batch carries (moving captions give a picture
// a frame); the rest of its time goes in the next.
export const CUE_BATCH_BYTES = 8 << 20;

export interface CuePlanInput {
  frameTimes: readonly number[];
  display: { width: number; height: number };
  out: { width: number; height: number };
  frame: FrameContext;
  segments: readonly Segment[] | null;
  overlay: OverlaySource | null;
}

const sameBytes = (x: Uint8Array | undefined, y: Uint8Array | undefined) => {
  if (!x || !y) return x === y;
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
};

const samePixels = (a: OverlayPicture, b: OverlayPicture) =>
  a.top === b.top && a.rows === b.rows && sameBytes(a.pixels, b.pixels) && sameBytes(a.difference, b.difference);

export class CuePlan {
  private next = 0;
  private last: OverlayPicture | null = null;
  private lastKey: string | null = null;
  // Output time of each frame, in frame order.
  private readonly outputTimes: number[];
  // Overlays drawn afresh, sent again as "same", and cues made.
  painted = 0;
  repeated = 0;
  cues = 0;

  constructor(private readonly input: CuePlanInput) {
    const segs = input.segments && input.segments.length ? input.segments : null;
    this.outputTimes = input.frameTimes.map((t) => (segs ? sourceTimeToClip(segs, t) : Math.max(0, t)));
  }

  get done(): boolean {
    return this.next >= this.input.frameTimes.length;
  }

  get frames(): number {
    return this.input.frameTimes.length;
  }

  // The cues of every frame whose output time is at most `untilOutputSec`
  // (at least the next frame's), and whether they are the last.
  batch(untilOutputSec: number, maxBytes = CUE_BATCH_BYTES): CueBatch {
    const cues: Cue[] = [];
    const parts: Uint8Array[] = [];
    let length = 0;
    let full = false;
    const { frameTimes } = this.input;
    while (this.next < frameTimes.length && (cues.length === 0 || this.outputTimes[this.next] <= untilOutputSec)) {
      if (cues.length > 0 && length >= maxBytes) {
        full = true;
        break;
      }
      const t = frameTimes[this.next];
      const cue = this.cueAt(t, length);
      if (cue.overlay && cue.overlay !== "same") {
        parts.push(this.last!.pixels);
        length += cue.overlay.length;
        if (cue.overlay.difference) {
          parts.push(this.last!.difference!);
          length += cue.overlay.difference.length;
        }
      }
      cues.push(cue);
      this.next++;
    }
    // The overlays go straight into the push's body, after its JSON: one
    // copy of each picture a batch, not two.
    const end = this.done;
    const json = cueJson(cues, end);
    const body = new Uint8Array(4 + json.length + length);
    new DataView(body.buffer).setUint32(0, json.length, true);
    body.set(json, 4);
    let at = 4 + json.length;
    const payload = body.subarray(at);
    for (const p of parts) {
      body.set(p, at);
      at += p.length;
    }
    this.cues += cues.length;
    const batch = { cues, end, payload, full };
    bodies.set(batch, body);
    return batch;
  }

  private cueAt(t: number, offset: number): Cue {
    const { display, out, frame } = this.input;
    // Captions and layout at the time the frame shows inside its segment: a
    // frame that starts before its segment shows from the segment's start.
    const shown = this.shownTime(t);
    const layout = panelLayout(frame.analysis, frame.formatId, display, out, shown, frame.disabledCollageRegions);
    const panels = layout.panels.map(({ source: s, destination: d }) => ({
      sx: s.sx / display.width,
      sy: s.sy / display.height,
      sw: s.sw / display.width,
      sh: s.sh / display.height,
      dx: Math.round(d.x),
      dy: Math.round(d.y),
      dw: Math.round(d.width),
      dh: Math.round(d.height),
    }));
    return { t, panels, overlay: this.overlayAt(shown, offset) };
  }

  private shownTime(t: number): number {
    const segs = this.input.segments;
    if (!segs || !segs.length) return t;
    const seg = segs.find((s) => s.endSec > t) ?? segs[segs.length - 1];
    return Math.max(t, seg.startSec);
  }

  private overlayAt(time: number, offset: number): CueOverlay {
    const source = this.input.overlay;
    if (!source) return null;
    const key = source.stillKey(time);
    if (key !== null && this.last && key === this.lastKey) {
      this.repeated++;
      return "same";
    }
    const picture = source.paint(time);
    if (!picture) {
      this.last = null;
      this.lastKey = null;
      return null;
    }
    const same = this.last !== null && samePixels(this.last, picture);
    this.lastKey = key;
    if (same) {
      this.repeated++;
      return "same";
    }
    // The picture is kept: the painter hands out a fresh buffer each time.
    this.last = picture;
    this.painted++;
    const { top, rows, pixels, difference } = picture;
    const length = pixels.length;
    if (!difference) return { top, rows, offset, length };
    return { top, rows, offset, length, difference: { offset: offset + length, length: difference.length } };
  }
}

const cueJson = (cues: readonly Cue[], end: boolean) => new TextEncoder().encode(JSON.stringify({ cues, end }));

// The bodies made with their batches.
const bodies = new WeakMap<CueBatch, Uint8Array>();

// The raw body of a cue push: the JSON's length (u32, little-endian), the
// JSON, then the overlay bytes (each new overlay's picture, then its
// difference layer when it has one).
export function cueBody(batch: CueBatch): Uint8Array {
  const made = bodies.get(batch);
  if (made) return made;
  const json = cueJson(batch.cues, batch.end);
  const body = new Uint8Array(4 + json.length + batch.payload.length);
  new DataView(body.buffer).setUint32(0, json.length, true);
  body.set(json, 4);
  body.set(batch.payload, 4 + json.length);
  return body;
}
