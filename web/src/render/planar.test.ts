import { describe, expect, test } from "vitest";
import { BT601, BT709, framePlanes, matrixOf, planarKernels, rgbMatrixOf, type FrameJob, type Plane } from "./planar";
import { encoderModes, isWebKitEncoder, type EncoderChoice } from "./encoder";

const kernels = planarKernels();

const plane = (values: number[], width: number, stride = width): Plane => {
  const height = values.length / width;
  const data = new Uint8Array(stride * height).fill(7);
  values.forEach((v, i) => (data[Math.floor(i / width) * stride + (i % width)] = v));
  return { data, offset: 0, stride, width, height };
};

const read = (p: Plane) =>
  Array.from({ length: p.height }, (_, y) => [
    ...p.data.subarray(p.offset + y * p.stride, p.offset + y * p.stride + p.width),
  ]);

describe("plane scaling", () => {
  test.each([
    {
      name: "same size copies rows past the source stride",
      src: plane([1, 2, 3, 4], 2, 5),
      w: 2,
      h: 2,
      want: [
        [1, 2],
        [3, 4],
      ],
    },
    {
      name: "halving samples between the two source pixels",
      src: plane([0, 0, 255, 255], 4),
      w: 2,
      h: 1,
      want: [[0, 255]],
    },
    {
      name: "doubling interpolates at pixel centres and keeps the ends",
      src: plane([0, 255], 2),
      w: 4,
      h: 1,
      want: [[0, 64, 191, 255]],
    },
    { name: "doubling down a column", src: plane([0, 255], 1), w: 1, h: 4, want: [[0], [64], [191], [255]] },
    {
      name: "a flat plane stays flat at any size",
      src: plane(new Array(6 * 4).fill(90), 6),
      w: 11,
      h: 7,
      want: Array.from({ length: 7 }, () => new Array(11).fill(90)),
    },
  ])("$name", ({ src, w, h, want }) => {
    const out: Plane = { data: new Uint8Array(w * h), offset: 0, stride: w, width: w, height: h };
    kernels.createScaler().scale(src, out);
    expect(read(out)).toEqual(want);
  });

  test("a scaled rectangle lands inside a larger plane and leaves the rest alone", () => {
    const data = new Uint8Array(6 * 4).fill(1);
    kernels
      .createScaler()
      .scale(plane([200, 200, 200, 200], 2), { data, offset: 1 * 6 + 2, stride: 6, width: 3, height: 2 });
    expect(read({ data, offset: 0, stride: 6, width: 6, height: 4 })).toEqual([
      [1, 1, 1, 1, 1, 1],
      [1, 1, 200, 200, 200, 1],
      [1, 1, 200, 200, 200, 1],
      [1, 1, 1, 1, 1, 1],
    ]);
  });
});

// One 2×2 frame: Y, U and V of grey at 16/128/128 (black), with an overlay.
function blended(pixels: number[][], m = BT709) {
  const data = new Uint8Array(6);
  const [y, u, v] = framePlanes(data, 2, 2);
  data.set([16, 16, 16, 16, 128, 128]);
  kernels.blendOverlay(new Uint8ClampedArray(pixels.flat()), 2, 2, y, u, v, m);
  return [...data];
}

describe("overlay blending over 4:2:0 planes", () => {
  const clear = [0, 0, 0, 0];
  const white = [255, 255, 255, 255];
  test.each([
    {
      name: "a transparent overlay changes nothing",
      pixels: [clear, clear, clear, clear],
      want: [16, 16, 16, 16, 128, 128],
    },
    {
      name: "opaque white is limited-range white",
      pixels: [white, white, white, white],
      want: [235, 235, 235, 235, 128, 128],
    },
    { name: "opaque red in BT.709", pixels: new Array(4).fill([255, 0, 0, 255]), want: [63, 63, 63, 63, 102, 240] },
    {
      name: "half-covered white lifts luma halfway",
      pixels: new Array(4).fill([255, 255, 255, 128]),
      want: [126, 126, 126, 126, 128, 128],
    },
    {
      name: "one red pixel of four moves the shared chroma a quarter",
      pixels: [[255, 0, 0, 255], clear, clear, clear],
      want: [63, 16, 16, 16, 122, 156],
    },
  ])("$name", ({ pixels, want }) => {
    expect(blended(pixels)).toEqual(want);
  });

  test("the matrix follows the source: BT.601 red is brighter than BT.709 red", () => {
    expect(matrixOf({ matrix: "smpte170m" })).toBe(BT601);
    expect(matrixOf({ matrix: "bt709" })).toBe(BT709);
    expect(matrixOf(null)).toBe(BT709);
    expect(blended(new Array(4).fill([255, 0, 0, 255]), BT601)[0]).toBe(81);
  });
});

describe("building a frame from panels", () => {
  // A 4×4 crop of one grey level per panel, as copyTo lays it out.
  const crop = (luma: number, chroma: number) => {
    const data = new Uint8Array(16 + 4 + 4);
    data.fill(luma, 0, 16);
    data.fill(chroma, 16);
    return {
      data,
      planes: [
        { offset: 0, stride: 4 },
        { offset: 16, stride: 2 },
        { offset: 20, stride: 2 },
      ],
      width: 4,
      height: 4,
    };
  };

  test.each([
    {
      name: "two stacked panels fill their halves, chroma included",
      fill: false,
      panels: [
        { ...crop(50, 60), destination: { x: 0, y: 0, width: 4, height: 4 } },
        { ...crop(150, 160), destination: { x: 0, y: 4, width: 4, height: 4 } },
      ],
      rows: [50, 50, 50, 50, 150, 150, 150, 150],
      chromaRows: [60, 60, 160, 160],
    },
    {
      name: "an uncovered part is black",
      fill: true,
      panels: [{ ...crop(50, 60), destination: { x: 0, y: 0, width: 4, height: 4 } }],
      rows: [50, 50, 50, 50, 16, 16, 16, 16],
      chromaRows: [60, 60, 128, 128],
    },
  ])("$name", ({ fill, panels, rows, chromaRows }) => {
    const out = new Uint8Array(4 * 8 * 1.5).fill(99);
    const job: FrameJob = { width: 4, height: 8, fill, panels, overlay: null, matrix: BT709, out };
    kernels.createBuilder()(job);
    const [y, u, v] = framePlanes(out, 4, 8);
    expect(read(y).map((r) => new Set(r).size === 1 && r[0])).toEqual(rows);
    expect(read(u).map((r) => r[0])).toEqual(chromaRows);
    expect(read(v).map((r) => r[1])).toEqual(chromaRows);
  });

  test("an overlay band from row overlayTop on blends as the same rows of a whole-frame overlay", () => {
    const W = 4;
    const H = 8;
    const build = (overlay: Uint8ClampedArray, overlayTop?: number) => {
      const out = new Uint8Array(W * H * 1.5);
      const panels = [{ ...crop(50, 60), destination: { x: 0, y: 0, width: 4, height: 8 } }];
      kernels.createBuilder()({ width: W, height: H, fill: false, panels, overlay, overlayTop, matrix: BT709, out });
      return out;
    };
    // Two rows of half-covering red, and the same rows placed in a whole frame.
    const band = new Uint8ClampedArray(W * 2 * 4);
    for (let i = 0; i < W * 2; i++) band.set([255, 0, 0, i % 3 ? 128 : 255], i * 4);
    const whole = new Uint8ClampedArray(W * H * 4);
    whole.set(band, W * 4 * 4);
    const banded = build(band, 4);
    expect([...banded]).toEqual([...build(whole)]);
    expect([...banded]).not.toEqual([...build(new Uint8ClampedArray(W * H * 4))]);
  });

  test("the kernels run from their own source text, as in a worker", () => {
    const again = (new Function(`return (${planarKernels.toString()})();`) as () => typeof kernels)();
    const out: Plane = { data: new Uint8Array(4), offset: 0, stride: 4, width: 4, height: 1 };
    again.createScaler().scale(plane([0, 255], 2), out);
    expect([...out.data]).toEqual([0, 64, 191, 255]);
  });
});

describe("encoder set-up by engine", () => {
  const choice: EncoderChoice = {
    codec: "avc",
    bitrate: 6_000_000,
    latencyMode: "quality",
    hardwareAcceleration: "no-preference",
    fullCodecString: "avc1.640028",
  };
  const webkit =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
  const chromium =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";
  test.each([
    { name: "WebKit", ua: webkit, webKit: true, modes: { latencyMode: "realtime", bitrateMode: "constant" } },
    { name: "Chromium", ua: chromium, webKit: false, modes: { latencyMode: "quality" } },
  ])("$name", ({ ua, webKit, modes }) => {
    expect(isWebKitEncoder(ua)).toBe(webKit);
    expect(encoderModes(choice, ua)).toEqual(modes);
  });
});

describe("planes to RGBA", () => {
  // The same conversion in floating point, rounded down like the kernel.
  const reference = (y: number, u: number, v: number, kr: number, kb: number, full: boolean) => {
    const kg = 1 - kr - kb;
    const l = full ? y : ((y - 16) * 255) / 219;
    const c = full ? 1 : 255 / 224;
    const cb = (u - 128) * c;
    const cr = (v - 128) * c;
    const clamp = (x: number) => Math.min(255, Math.max(0, x));
    return [
      clamp(l + 2 * (1 - kr) * cr),
      clamp(l - ((2 * kb * (1 - kb)) / kg) * cb - ((2 * kr * (1 - kr)) / kg) * cr),
      clamp(l + 2 * (1 - kb) * cb),
    ];
  };

  test.each([
    {
      name: "BT.709, limited range",
      colorSpace: { matrix: "bt709", fullRange: false },
      kr: 0.2126,
      kb: 0.0722,
      full: false,
    },
    {
      name: "BT.601, limited range",
      colorSpace: { matrix: "smpte170m", fullRange: false },
      kr: 0.299,
      kb: 0.114,
      full: false,
    },
    {
      name: "BT.709, full range",
      colorSpace: { matrix: "bt709", fullRange: true },
      kr: 0.2126,
      kb: 0.0722,
      full: true,
    },
  ])("$name: every pixel within one step of the exact colour, opaque", ({ colorSpace, kr, kb, full }) => {
    // 4×2 pixels: two chroma samples, each shared by a 2×2 block whose
    // luma values differ, from black and white to saturated colours.
    const W = 4;
    const H = 2;
    const cases = [
      { y: [16, 235, 126, 81], u: 128, v: 128 },
      { y: [41, 145, 210, 0], u: 240, v: 34 },
    ];
    const data = new Uint8Array((W * H * 3) / 2);
    const [Y, U, V] = framePlanes(data, W, H);
    cases.forEach((block, b) => {
      block.y.forEach((value, k) => (Y.data[(k >> 1) * W + b * 2 + (k & 1)] = value));
      U.data[U.offset + b] = block.u;
      V.data[V.offset + b] = block.v;
    });
    const rgba = new Uint8Array(W * H * 4);
    kernels.toRgba(data, W, H, rgba, rgbMatrixOf(colorSpace));
    cases.forEach((block, b) =>
      block.y.forEach((value, k) => {
        const at = ((k >> 1) * W + b * 2 + (k & 1)) * 4;
        const want = reference(value, block.u, block.v, kr, kb, full);
        const got = [...rgba.subarray(at, at + 4)];
        want.forEach((w, i) => expect(Math.abs(got[i] - w), `pixel ${b}/${k} channel ${i}`).toBeLessThanOrEqual(1));
        expect(got[3]).toBe(255);
      }),
    );
  });

  test("a built frame asked for pixels carries its scaled panel in them", () => {
    // A 2×2 grey panel with a red-ish chroma scaled to fill a 4×4 frame.
    const crop = new Uint8Array(4 + 1 + 1);
    crop.set([150, 150, 150, 150, 90, 200]);
    const job: FrameJob = {
      width: 4,
      height: 4,
      fill: false,
      panels: [
        {
          data: crop,
          planes: [
            { offset: 0, stride: 2 },
            { offset: 4, stride: 1 },
            { offset: 5, stride: 1 },
          ],
          width: 2,
          height: 2,
          destination: { x: 0, y: 0, width: 4, height: 4 },
        },
      ],
      overlay: null,
      matrix: BT709,
      out: new Uint8Array(24),
      rgba: new Uint8Array(64),
      rgbMatrix: rgbMatrixOf({ matrix: "bt709" }),
    };
    kernels.createBuilder()(job);
    const want = reference(150, 90, 200, 0.2126, 0.0722, false);
    for (let i = 0; i < 16; i++) {
      const got = [...job.rgba!.subarray(i * 4, i * 4 + 3)];
      want.forEach((w, c) => expect(Math.abs(got[c] - w)).toBeLessThanOrEqual(1));
    }
  });

  test("crop pixels: each panel's crop converted at its own size, one after another, strides honoured", () => {
    // Two crops with padded rows: 2×2 and 4×2, each a flat colour, and the
    // padding a value no output pixel may show.
    const first = new Uint8Array([60, 60, 9, 60, 60, 9, 200, 9, 50, 9]);
    const second = new Uint8Array([170, 170, 170, 170, 9, 170, 170, 170, 170, 9, 100, 100, 9, 220, 220, 9]);
    const planes = (ys: number, uo: number, us: number, vo: number) => [
      { offset: 0, stride: ys },
      { offset: uo, stride: us },
      { offset: vo, stride: us },
    ];
    const job: FrameJob = {
      width: 4,
      height: 4,
      fill: false,
      panels: [
        {
          data: first,
          planes: planes(3, 6, 2, 8),
          width: 2,
          height: 2,
          destination: { x: 0, y: 0, width: 4, height: 2 },
        },
        {
          data: second,
          planes: planes(5, 10, 3, 13),
          width: 4,
          height: 2,
          destination: { x: 0, y: 2, width: 4, height: 2 },
        },
      ],
      overlay: null,
      matrix: BT709,
      out: new Uint8Array(0),
      rgba: new Uint8Array(64),
      rgbMatrix: rgbMatrixOf({ matrix: "bt709" }),
      cropPixels: true,
    };
    kernels.createBuilder()(job);
    const wants = [
      ...Array(4).fill(reference(60, 200, 50, 0.2126, 0.0722, false)),
      ...Array(8).fill(reference(170, 100, 220, 0.2126, 0.0722, false)),
    ];
    wants.forEach((want, i) => {
      const got = [...job.rgba!.subarray(i * 4, i * 4 + 4)];
      want.forEach((w: number, c: number) =>
        expect(Math.abs(got[c] - w), `pixel ${i} channel ${c}`).toBeLessThanOrEqual(1),
      );
      expect(got[3]).toBe(255);
    });
    // Nothing past the two crops is written.
    expect([...job.rgba!.subarray(48)].every((v) => v === 0)).toBe(true);
  });
});
