// Panning the publish map in headless Chromium, measured with the page's
// own frame log: a map of 2,000 exports in 20 projects against one of 20
// exports, in interleaved runs; frames per second, the time between frames
// and the time of one draw. Run by `make bench`, never by the tests.
import { test } from "vitest";
import { installStandInHost } from "../support/stand-in-host";
import { homeTabsSession } from "../home-tabs/build";
import { baseCommands, exportItem } from "../home-tabs/fixtures";

const session = homeTabsSession();

function mapOf(count: number) {
  const perProject = Math.max(10, count / 20);
  return Array.from({ length: count }, (_, i) =>
    exportItem({
      id: `big-${i}`,
      projectId: `bp-${Math.floor(i / perProject)}`,
      projectName: `Project ${Math.floor(i / perProject)}`,
      trovelOwnerId: `bo-${Math.floor(i / (perProject * 5))}`,
      trovelOwnerName: `Owner ${Math.floor(i / (perProject * 5))}`,
      clipIndex: i % perProject,
      missingFields: i % 3 ? [] : ["title"],
    }),
  );
}

interface Pan {
  fps: number;
  intervalMs: number; // median time between frames
  drawMs: number; // median time of one draw
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;

// Two seconds of wheel panning at the fitted view, one wheel event per
// animation frame.
async function pan(count: number): Promise<Pan> {
  const context = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await installStandInHost(page, {
    commands: {
      ...baseCommands(mapOf(count)),
      get_trovel_export_file_path: () => {
        throw "Export file not found";
      },
    },
  });
  await page.addInitScript(() => ((window as any).__HALVEX_MAP_FRAMES__ = []));
  await page.goto(`${session.server.url}/?tab=publish`);
  await page.waitForSelector('[data-testid="publish-graph"][data-idle="1"]', { timeout: 90_000 });
  await page.keyboard.press("Shift+KeyZ");
  await page.waitForFunction(
    () =>
      (window as any).__HALVEX_MAP_FRAMES__.length > 0 &&
      document.querySelector('[data-testid="publish-graph"]')!.getAttribute("data-idle") === "1",
  );
  const frames = await page.evaluate(async () => {
    const el = document.querySelector('[data-testid="publish-graph"]')!;
    const frames = ((window as any).__HALVEX_MAP_FRAMES__ = []) as unknown[];
    const rect = el.getBoundingClientRect();
    const start = performance.now();
    await new Promise<void>((done) => {
      const step = () => {
        el.dispatchEvent(
          new WheelEvent("wheel", {
            deltaX: 6,
            deltaY: 3,
            clientX: rect.x + 50,
            clientY: rect.y + 50,
            bubbles: true,
            cancelable: true,
          }),
        );
        if (performance.now() - start < 2000) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    return { frames: frames as { t: number; ms: number }[], seconds: (performance.now() - start) / 1000 };
  });
  await context.close();
  const times = frames.frames.map((f) => f.t);
  return {
    fps: frames.frames.length / frames.seconds,
    intervalMs: median(times.slice(1).map((t, i) => t - times[i])),
    drawMs: median(frames.frames.map((f) => f.ms)),
  };
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return `min ${s[0].toFixed(1)} median ${s[Math.floor(s.length / 2)].toFixed(1)} max ${s.at(-1)!.toFixed(1)}`;
};

test("publish map panning frame rate", async () => {
  const small: Pan[] = [];
  const big: Pan[] = [];
  for (let run = 0; run < 3; run++) {
    small.push(await pan(20));
    big.push(await pan(2000));
  }
  for (const key of ["fps", "intervalMs", "drawMs"] as const) {
    const b = big.map((p) => p[key]);
    const s = small.map((p) => p[key]);
    console.log(
      `publish map panning, ${key}: 2000 exports ${stats(b)}; 20 exports ${stats(s)}; ratio ${stats(b.map((x, i) => x / s[i]))}`,
    );
  }
}, 300_000);
