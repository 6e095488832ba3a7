// Output frames built in planar YUV 4:2:0 straight from the decoded frames:
// each panel's crop is copied out of the decoded frame, scaled into its place
// in the output planes, and captions and branding (drawn on a transparent
// canvas) are blended over it. No RGB conversion of the video and no read-back
// of a full composed canvas, which are the slow steps of a canvas frame.

// One plane of 8-bit samples, or a rectangle of one: `offset` is the index of
// its top-left sample.
export interface Plane {
  data: Uint8Array;
  offset: number;
  stride: number;
  width: number;
  height: number;
}

// RGB to limited-range YCbCr coefficients (× 65536).
export interface YuvMatrix {
  yr: number;
  yg: number;
  yb: number;
  ur: number;
  ug: number;
  ub: number;
  vr: number;
  vg: number;
  vb: number;
}

export interface PlaneScaler {
  scale(src: Plane, dst: Plane): void;
}

// One panel's crop as copied out of the decoded frame (4:2:0, the plane
// offsets and strides `copyTo` answered) and where it goes in the output.
export interface PanelJob {
  data: Uint8Array;
  planes: { offset: number; stride: number }[];
  width: number;
  height: number;
  destination: { x: number; y: number; width: number; height: number };
}

// Limited- or full-range YCbCr to RGB coefficients (× 65536): R = y·(Y −
// offset) + rv·V', G = y·(Y − offset) + gu·U' + gv·V', B = y·(Y − offset) +
// bu·U', with U' and V' the chroma minus 128.
export interface RgbMatrix {
  offset: number;
  y: number;
  rv: number;
  gu: number;
  gv: number;
  bu: number;
}

// One output frame to build into `out` (`width` × `height` 4:2:0, even).
export interface FrameJob {
  width: number;
  height: number;
  // Whether the panels leave part of the frame uncovered (filled black).
  fill: boolean;
  panels: PanelJob[];
  // Straight-alpha RGBA rows of the frame's width from row `overlayTop`
  // (even; 0 when not given) on, blended over the video.
  overlay: Uint8ClampedArray | null;
  overlayTop?: number;
  // The overlay as an image, for a worker to read into `overlay`.
  overlayImage?: ImageBitmap | null;
  matrix: YuvMatrix;
  out: Uint8Array;
  // When given, the built frame is also converted into these opaque RGBA
  // pixels (`width` × `height` × 4 bytes) with `rgbMatrix`.
  rgba?: Uint8Array | null;
  rgbMatrix?: RgbMatrix;
  // With `rgba`: only each panel's crop is converted, at its own size, the
  // panels' pixels one after another in `rgba`; no output planes are built
  // (the canvas scales the crops into the frame).
  cropPixels?: boolean;
}

export interface PlanarKernels {
  createScaler(): PlaneScaler;
  // A frame builder with a scaler of its own.
  createBuilder(): (job: FrameJob) => void;
  fillPlane(p: Plane, value: number): void;
  blendOverlay(
    rgba: Uint8ClampedArray | Uint8Array,
    width: number,
    height: number,
    y: Plane,
    u: Plane,
    v: Plane,
    m: YuvMatrix,
  ): void;
  toRgba(data: Uint8Array, width: number, height: number, rgba: Uint8Array, m: RgbMatrix): void;
}

// The pixel work, written to run both here and in a worker made from this
// function's source text: it refers to nothing outside itself.
export function planarKernels(): PlanarKernels {
  // Source index pairs and weights (0..256 towards the second) of one axis
  // of a bilinear scale, sampling at pixel centres.
  function axis(from: number, to: number) {
    const first = new Int32Array(to);
    const second = new Int32Array(to);
    const weight = new Int32Array(to);
    const step = from / to;
    for (let i = 0; i < to; i++) {
      const at = Math.min(from - 1, Math.max(0, (i + 0.5) * step - 0.5));
      const a = Math.floor(at);
      first[i] = a;
      second[i] = Math.min(from - 1, a + 1);
      weight[i] = Math.round((at - a) * 256);
    }
    return { first: first, second: second, weight: weight };
  }

  // Source row `y` scaled horizontally into `row` (samples × 256).
  function horizontal(
    data: Uint8Array,
    base: number,
    first: Int32Array,
    second: Int32Array,
    weight: Int32Array,
    row: Uint16Array,
    width: number,
  ) {
    for (let x = 0; x < width; x++) {
      const w = weight[x];
      row[x] = data[base + first[x]] * (256 - w) + data[base + second[x]] * w;
    }
  }

  // Bilinear scaling, with the index tables and row buffers of the sizes
  // seen kept for the next frames.
  function createScaler(): PlaneScaler {
    const axes = new Map<string, ReturnType<typeof axis>>();
    let rowA = new Uint16Array(0);
    let rowB = new Uint16Array(0);
    const axisOf = (from: number, to: number) => {
      const key = from + ">" + to;
      let a = axes.get(key);
      if (!a) {
        if (axes.size > 32) axes.clear();
        a = axis(from, to);
        axes.set(key, a);
      }
      return a;
    };
    function scale(src: Plane, dst: Plane) {
      const dw = dst.width;
      const dh = dst.height;
      if (dw <= 0 || dh <= 0 || src.width <= 0 || src.height <= 0) return;
      const data = src.data;
      const out = dst.data;
      if (dw === src.width && dh === src.height) {
        for (let y = 0; y < dh; y++) {
          const from = src.offset + y * src.stride;
          out.set(data.subarray(from, from + dw), dst.offset + y * dst.stride);
        }
        return;
      }
      const h = axisOf(src.width, dw);
      const v = axisOf(src.height, dh);
      if (rowA.length < dw) {
        rowA = new Uint16Array(dw);
        rowB = new Uint16Array(dw);
      }
      let a = rowA;
      let b = rowB;
      let inA = -1;
      let inB = -1;
      for (let y = 0; y < dh; y++) {
        const y0 = v.first[y];
        const y1 = v.second[y];
        // Source rows only move forward: the two buffered rows are reused
        // or swapped.
        if (inA !== y0) {
          if (inB === y0) {
            const t = a;
            a = b;
            b = t;
            inA = y0;
            inB = -1;
          } else {
            horizontal(data, src.offset + y0 * src.stride, h.first, h.second, h.weight, a, dw);
            inA = y0;
          }
        }
        if (inB !== y1) {
          horizontal(data, src.offset + y1 * src.stride, h.first, h.second, h.weight, b, dw);
          inB = y1;
        }
        const w = v.weight[y];
        let o = dst.offset + y * dst.stride;
        if (w === 0) {
          for (let x = 0; x < dw; x++) out[o++] = (a[x] + 128) >> 8;
        } else {
          const iw = 256 - w;
          for (let x = 0; x < dw; x++) out[o++] = (a[x] * iw + b[x] * w + 32768) >> 16;
        }
      }
      rowA = a;
      rowB = b;
    }
    return { scale: scale };
  }

  function fillPlane(p: Plane, value: number) {
    for (let y = 0; y < p.height; y++) {
      const at = p.offset + y * p.stride;
      p.data.fill(value, at, at + p.width);
    }
  }

  // Straight-alpha RGBA pixels (`width` × `height`, both even) over 4:2:0
  // planes of the same size. Fully transparent 2×2 blocks, most of a
  // caption overlay, are skipped.
  function blendOverlay(
    rgba: Uint8ClampedArray | Uint8Array,
    width: number,
    height: number,
    y: Plane,
    u: Plane,
    v: Plane,
    m: YuvMatrix,
  ) {
    const px = new Uint32Array(rgba.buffer, rgba.byteOffset, width * height);
    const Y = y.data;
    const U = u.data;
    const V = v.data;
    const yr = m.yr,
      yg = m.yg,
      yb = m.yb,
      ur = m.ur,
      ug = m.ug,
      ub = m.ub,
      vr = m.vr,
      vg = m.vg,
      vb = m.vb;
    for (let row = 0; row + 1 < height; row += 2) {
      const top = row * width;
      const bottom = top + width;
      const yTop = y.offset + row * y.stride;
      const yBottom = yTop + y.stride;
      let cu = u.offset + (row >> 1) * u.stride;
      let cv = v.offset + (row >> 1) * v.stride;
      for (let col = 0; col + 1 < width; col += 2, cu++, cv++) {
        const i = top + col;
        const j = bottom + col;
        if ((px[i] | px[i + 1] | px[j] | px[j + 1]) === 0) continue;
        let alphaSum = 0;
        let uSum = 0;
        let vSum = 0;
        for (let k = 0; k < 4; k++) {
          const p = k < 2 ? i + k : j + k - 2;
          const q = p * 4;
          const alpha = rgba[q + 3];
          if (alpha === 0) continue;
          const r = rgba[q];
          const g = rgba[q + 1];
          const b = rgba[q + 2];
          const lum = 16 + ((yr * r + yg * g + yb * b + 32768) >> 16);
          const at = (k < 2 ? yTop : yBottom) + col + (k & 1);
          Y[at] = (Y[at] * (255 - alpha) + lum * alpha + 127) / 255;
          alphaSum += alpha;
          uSum += alpha * (128 + ((ur * r + ug * g + ub * b + 32768) >> 16));
          vSum += alpha * (128 + ((vr * r + vg * g + vb * b + 32768) >> 16));
        }
        if (alphaSum === 0) continue;
        // The four pixels' coverage over the one chroma sample they share.
        const keep = 1020 - alphaSum;
        U[cu] = (U[cu] * keep + uSum + 510) / 1020;
        V[cv] = (V[cv] * keep + vSum + 510) / 1020;
      }
    }
  }

  // One opaque pixel from its luma term and its block's chroma terms (all
  // × 65536, rounding included), as a little-endian word: R in the lowest
  // byte, alpha in the highest.
  function opaque(l: number, dr: number, dg: number, db: number) {
    const r = (l + dr) >> 16;
    const g = (l + dg) >> 16;
    const b = (l + db) >> 16;
    return (
      (0xff000000 |
        ((b < 0 ? 0 : b > 255 ? 255 : b) << 16) |
        ((g < 0 ? 0 : g > 255 ? 255 : g) << 8) |
        (r < 0 ? 0 : r > 255 ? 255 : r)) >>>
      0
    );
  }

  // 4:2:0 planes of `width` × `height` (even) at the given offsets and
  // strides in `data` as opaque RGBA pixels, written from pixel `at` of
  // `rgba` on, each chroma sample's terms worked out once for its 2×2 block.
  function planesToRgba(
    data: Uint8Array,
    planes: { offset: number; stride: number }[],
    width: number,
    height: number,
    rgba: Uint8Array,
    at: number,
    m: RgbMatrix,
  ) {
    const px = new Uint32Array(rgba.buffer, rgba.byteOffset + at * 4, width * height);
    const yo = planes[0].offset,
      ys = planes[0].stride,
      uo = planes[1].offset,
      us = planes[1].stride,
      vo = planes[2].offset,
      vs = planes[2].stride;
    const off = m.offset,
      ky = m.y,
      rv = m.rv,
      gu = m.gu,
      gv = m.gv,
      bu = m.bu;
    for (let row = 0; row + 1 < height; row += 2) {
      let top = row * width;
      let bottom = top + width;
      let y0 = yo + row * ys;
      let y1 = y0 + ys;
      let c = uo + (row >> 1) * us;
      let cv = vo + (row >> 1) * vs;
      for (let col = 0; col + 1 < width; col += 2) {
        const u = data[c++] - 128;
        const v = data[cv++] - 128;
        const dr = rv * v + 32768;
        const dg = gu * u + gv * v + 32768;
        const db = bu * u + 32768;
        px[top++] = opaque(ky * (data[y0++] - off), dr, dg, db);
        px[top++] = opaque(ky * (data[y0++] - off), dr, dg, db);
        px[bottom++] = opaque(ky * (data[y1++] - off), dr, dg, db);
        px[bottom++] = opaque(ky * (data[y1++] - off), dr, dg, db);
      }
    }
  }

  // A 4:2:0 frame of `width` × `height` (even; Y, U, V without padding) as
  // opaque RGBA pixels.
  function toRgba(data: Uint8Array, width: number, height: number, rgba: Uint8Array, m: RgbMatrix) {
    const area = width * height;
    const planes = [
      { offset: 0, stride: width },
      { offset: area, stride: width >> 1 },
      { offset: area + (area >> 2), stride: width >> 1 },
    ];
    planesToRgba(data, planes, width, height, rgba, 0, m);
  }

  function createBuilder() {
    const scaler = createScaler();
    return function build(job: FrameJob) {
      if (job.cropPixels && job.rgba && job.rgbMatrix) {
        let at = 0;
        for (let i = 0; i < job.panels.length; i++) {
          const p = job.panels[i];
          planesToRgba(p.data, p.planes, p.width, p.height, job.rgba, at, job.rgbMatrix);
          at += p.width * p.height;
        }
        return;
      }
      const W = job.width;
      const H = job.height;
      const data = job.out;
      const area = W * H;
      const Y = { data: data, offset: 0, stride: W, width: W, height: H };
      const U = { data: data, offset: area, stride: W / 2, width: W / 2, height: H / 2 };
      const V = { data: data, offset: area + area / 4, stride: W / 2, width: W / 2, height: H / 2 };
      if (job.fill) {
        fillPlane(Y, 16);
        fillPlane(U, 128);
        fillPlane(V, 128);
      }
      for (let i = 0; i < job.panels.length; i++) {
        const p = job.panels[i];
        const d = p.destination;
        const cw = Math.ceil(p.width / 2);
        const ch = Math.ceil(p.height / 2);
        const c = (d.y / 2) * (W / 2) + d.x / 2;
        scaler.scale(
          { data: p.data, offset: p.planes[0].offset, stride: p.planes[0].stride, width: p.width, height: p.height },
          { data: data, offset: d.y * W + d.x, stride: W, width: d.width, height: d.height },
        );
        scaler.scale(
          { data: p.data, offset: p.planes[1].offset, stride: p.planes[1].stride, width: cw, height: ch },
          { data: data, offset: U.offset + c, stride: W / 2, width: d.width / 2, height: d.height / 2 },
        );
        scaler.scale(
          { data: p.data, offset: p.planes[2].offset, stride: p.planes[2].stride, width: cw, height: ch },
          { data: data, offset: V.offset + c, stride: W / 2, width: d.width / 2, height: d.height / 2 },
        );
      }
      if (job.overlay) {
        const top = job.overlayTop || 0;
        const rows = Math.min(H - top, Math.floor(job.overlay.length / (4 * W)));
        const c = (top / 2) * (W / 2);
        blendOverlay(
          job.overlay,
          W,
          rows,
          { data: data, offset: top * W, stride: W, width: W, height: rows },
          { data: data, offset: U.offset + c, stride: W / 2, width: W / 2, height: rows / 2 },
          { data: data, offset: V.offset + c, stride: W / 2, width: W / 2, height: rows / 2 },
          job.matrix,
        );
      }
      if (job.rgba && job.rgbMatrix) toRgba(data, W, H, job.rgba, job.rgbMatrix);
    };
  }

  return {
    createScaler: createScaler,
    createBuilder: createBuilder,
    fillPlane: fillPlane,
    blendOverlay: blendOverlay,
    toRgba: toRgba,
  };
}

const coefficients = (kr: number, kb: number): YuvMatrix => {
  const kg = 1 - kr - kb;
  const y = 219 / 255;
  const c = 224 / 255;
  const s = (v: number) => Math.round(v * 65536);
  return {
    yr: s(kr * y),
    yg: s(kg * y),
    yb: s(kb * y),
    ur: s((-kr / (2 * (1 - kb))) * c),
    ug: s((-kg / (2 * (1 - kb))) * c),
    ub: s(0.5 * c),
    vr: s(0.5 * c),
    vg: s((-kg / (2 * (1 - kr))) * c),
    vb: s((-kb / (2 * (1 - kr))) * c),
  };
};

// BT.709 for HD sources, BT.601 for the sources that say so.
export const BT709 = coefficients(0.2126, 0.0722);
export const BT601 = coefficients(0.299, 0.114);

const inverse = (kr: number, kb: number, fullRange: boolean): RgbMatrix => {
  const kg = 1 - kr - kb;
  const y = fullRange ? 1 : 255 / 219;
  const c = fullRange ? 1 : 255 / 224;
  const s = (v: number) => Math.round(v * 65536);
  return {
    offset: fullRange ? 0 : 16,
    y: s(y),
    rv: s(2 * (1 - kr) * c),
    gu: s(((-2 * kb * (1 - kb)) / kg) * c),
    gv: s(((-2 * kr * (1 - kr)) / kg) * c),
    bu: s(2 * (1 - kb) * c),
  };
};

// The RGB of a decoded frame's samples, by its colour space as `matrixOf`
// reads it, limited range unless it says full.
export function rgbMatrixOf(
  colorSpace: { matrix?: string | null; fullRange?: boolean | null } | null | undefined,
): RgbMatrix {
  const m = colorSpace?.matrix;
  const full = colorSpace?.fullRange === true;
  return m === "smpte170m" || m === "bt470bg" ? inverse(0.299, 0.114, full) : inverse(0.2126, 0.0722, full);
}

export function matrixOf(colorSpace: { matrix?: string | null } | null | undefined): YuvMatrix {
  const m = colorSpace?.matrix;
  return m === "smpte170m" || m === "bt470bg" ? BT601 : BT709;
}

// The three planes of a 4:2:0 frame of `width` × `height` (even) in one
// buffer, Y then U then V, without padding.
export function framePlanes(data: Uint8Array, width: number, height: number): [Plane, Plane, Plane] {
  const area = width * height;
  return [
    { data, offset: 0, stride: width, width, height },
    { data, offset: area, stride: width / 2, width: width / 2, height: height / 2 },
    { data, offset: area + area / 4, stride: width / 2, width: width / 2, height: height / 2 },
  ];
}
