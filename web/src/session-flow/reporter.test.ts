import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { type ProgressPatch, createReporter } from "./reporter";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup() {
  const applied: ProgressPatch[] = [];
  return { applied, r: createReporter((p) => applied.push(p)) };
}

test("quick progress values reach the screen once, after 150 ms, as the last value", () => {
  const { applied, r } = setup();
  r.stageProgress(0.2);
  r.stageProgress(0.3);
  r.stageProgress(0.4);
  r.faceProgress(0.1);
  expect(applied).toEqual([]);
  vi.advanceTimersByTime(149);
  expect(applied).toEqual([]);
  vi.advanceTimersByTime(1);
  expect(applied).toEqual([{ stageProgress: 0.4, faceAnalysisProgress: 0.1 }]);
});

test.each([
  ["a final progress", (r: ReturnType<typeof createReporter>) => r.stageProgress(1), { stageProgress: 1 }],
  [
    "a cleared progress",
    (r: ReturnType<typeof createReporter>) => r.subjectProgress(null),
    { subjectAnalysisProgress: null },
  ],
  ["a zero estimate", (r: ReturnType<typeof createReporter>) => r.eta(0), { analysisEtaSeconds: 0 }],
  [
    "a stage change",
    (r: ReturnType<typeof createReporter>) => r.stage("preview", "Review 2 clips, then render"),
    { stage: "preview" },
  ],
])("%s applies the held values at once", (_name, act, expected) => {
  const { applied, r } = setup();
  r.stageProgress(0.5);
  r.renderProgress("0:youtube", 0.2);
  act(r);
  const merged = Object.assign({}, ...applied);
  expect(merged).toMatchObject({
    stageProgress: expect.any(Number),
    renderProgress: { "0:youtube": 0.2 },
    ...expected,
  });
});

test("a new detail line shows at once, progress along it is held", () => {
  const { applied, r } = setup();
  r.stageDetail("Preparing audio", 0);
  expect(applied).toEqual([{ stageDetailLabel: "Preparing audio", stageDetailProgress: 0 }]);
  r.stageDetail("Preparing audio", 0.5);
  expect(applied).toHaveLength(1);
  r.stageDetail("Loading speech model", 0);
  expect(applied.at(-1)).toEqual({ stageDetailLabel: "Loading speech model", stageDetailProgress: 0 });
});

test("face flags change the state only when one of them differs", () => {
  const { applied, r } = setup();
  r.faces(true, false, 1);
  r.faces(true, false, 1);
  r.faces(true, true, 1);
  expect(applied.map((p) => p.hasTwoSpeakers)).toEqual([false, true]);
});
