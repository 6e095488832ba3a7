import { describe, expect, test } from "vitest";
import { type CameraSample, analyseScene, kinematicPath, sampleTimestamps, smoothCameraPath } from "./cameraPath";
import { centerX } from "./geometry";
import type { Signal } from "./importance";
import { KinematicPathError, KinematicPathSolver } from "./kinematic";

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
const face = (x: number, trackId = 1): Signal => ({
  box: box(x - 0.03, 0.2, 0.06, 0.1),
  score: 0.9,
  signalType: "face_core",
  isRequired: false,
  trackId,
});

describe("scene analysis", () => {
  test("a segment without salient regions holds a steady centred window", () => {
    const stamps = sampleTimestamps(0, 2, 30, true);
    const scene = analyseScene(
      stamps.map((t) => ({ time: t, regions: [] })),
      stamps,
      1920,
      1080,
      9 / 16,
    );
    expect(scene.summary.motionType).toBe("steady");
    for (const w of scene.windows) expect(centerX(w)).toBeCloseTo(0.5, 12);
  });

  test("a subject crossing the frame is tracked", () => {
    const stamps = sampleTimestamps(0, 4, 30, true);
    const scene = analyseScene(
      stamps.map((t) => ({ time: t, regions: [face(0.1 + 0.2 * t)] })),
      stamps,
      1920,
      1080,
      9 / 16,
    );
    expect(scene.summary.motionType).toBe("tracking");
    expect(centerX(scene.windows.at(-1)!)).toBeGreaterThan(centerX(scene.windows[0]));
  });

  test("timestamps step at five a second and keep the clip end", () => {
    expect(sampleTimestamps(0, 1.1, 30, true).map((t) => +t.toFixed(6))).toEqual([0, 0.2, 0.4, 0.6, 0.8, 1, 1.1]);
    expect(sampleTimestamps(0, 1, 30, false)).toHaveLength(5);
  });
});

describe("kinematic path", () => {
  const frames = (xs: number[]) => xs.map((x, i) => ({ timeUs: i * 200_000, points: [{ x, y: 0.5, weight: 1 }] }));
  // 1920 px wide: 32 px per degree; 1.2 degrees is 38.4 px (0.02 of the width).
  test.each([
    { name: "under the dead zone", to: 0.51, moves: false },
    { name: "beyond it", to: 0.6, moves: true },
  ])("$name", ({ to, moves }) => {
    const path = kinematicPath(
      frames([0.5, to, to, to, to, to]),
      [true, true, true, true, true, true],
      1920,
      1080,
      608,
      1080,
    );
    const moved = Math.abs(centerX(path.at(-1)!) - 0.5) > 1e-9;
    expect(moved).toBe(moves);
  });

  test.each([
    {
      name: "prediction first",
      run: (s: KinematicPathSolver) => s.updatePrediction(0),
      message: "Prediction before first observation.",
    },
    {
      name: "state first",
      run: (s: KinematicPathSolver) => s.getState(),
      message: "GetState called before first observation added.",
    },
    {
      name: "observation going back",
      run: (s: KinematicPathSolver) => {
        s.addObservation(10, 100);
        s.addObservation(10, 50);
      },
      message: "Observation added before a prior observation.",
    },
  ])("$name", ({ run, message }) => {
    const s = new KinematicPathSolver({ minMotionToReframe: 1, maxVelocity: 1 }, 0, 100, 10);
    expect(() => run(s)).toThrow(new KinematicPathError(message));
  });

  test.each([
    [
      { maxVelocity: 1 },
      "Must set min_motion_to_reframe or min_motion_to_reframe_upper and min_motion_to_reframe_lower.",
    ],
    [{ minMotionToReframe: 1 }, "Must either set max_velocity or set both max_velocity_scale and max_velocity_shift."],
    [
      { minMotionToReframe: 1, maxVelocity: 1, reframeWindow: 2 },
      "Reframe window cannot exceed min_motion_to_reframe.",
    ],
    [{ minMotionToReframe: 1, maxVelocity: 1, updateRateSeconds: 0 }, "update_rate_seconds must be greater than 0."],
  ])("options %j are refused", (options, message) => {
    expect(() => new KinematicPathSolver(options, 0, 100, 10).addObservation(5, 0)).toThrow(message);
  });
});

describe("path smoothing", () => {
  const track = (xs: number[], cuts: number[] = []): CameraSample[] =>
    xs.map((x, i) => ({ t: i * 0.2, crop: box(x, 0, 0.3, 1), ...(cuts.includes(i) ? { cut: true } : {}) }));

  test("a one-sample jump is removed", () => {
    const out = smoothCameraPath(track([0.3, 0.3, 0.3, 0.5, 0.3, 0.3, 0.3]), []);
    expect(Math.max(...out.map((s) => s.crop.x))).toBeLessThan(0.31);
  });

  test("a cut sample is never smoothed and a cut time resets the run", () => {
    const input = track([0.1, 0.1, 0.1, 0.6, 0.6, 0.6], [3]);
    const out = smoothCameraPath(input, []);
    expect(out[3].crop).toEqual(input[3].crop);
    const byTime = smoothCameraPath(track([0.1, 0.1, 0.1, 0.6, 0.6, 0.6]), [0.6]);
    expect(byTime[3].crop.x).toBeCloseTo(0.6, 9);
  });
});
