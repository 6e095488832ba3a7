// Panning frame rate of the publish map in headless Chromium, measured with
// the page's own frame log: a map of 2,000 exports against a map of 20, in
// interleaved runs. Run by `make bench`, never by the tests.
import { test } from "vitest";
import { installStandInHost } from "../support/stand-in-host";
import { homeTabsSession } from "../home-tabs/build";
import { baseCommands, exportItem } from "../home-tabs/fixtures";

const session = homeTabsSession();

function mapOf(count: number) {
  return Array.from({ length: count }, (_, i) =>
    exportItem({
      id: `big-${i}`,
      projectId: `bp-${Math.floor(i / 10)}`,
      projectName: `Project ${Math.floor(i / 10)}`,
      trovelOwnerId: `bo-${Math.floor(i / 200)}`,
      trovelOwnerName: `Owner ${Math.floor(i / 200)}`,
      clipIndex: i % 10,
      missingFields: i % 3 ? [] : ["title"],
    }),
  );
}

// Two seconds of wheel panning, one wheel event per animation frame.
async function panFps(count: number): Promise<number> {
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
  const fps = await page.evaluate(async () => {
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
    return (frames.length / (performance.now() - start)) * 1000;
  });
  await context.close();
  return fps;
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return `min ${s[0].toFixed(1)} median ${s[Math.floor(s.length / 2)].toFixed(1)} max ${s.at(-1)!.toFixed(1)}`;
};

test("publish map panning frame rate", async () => {
  const small: number[] = [];
  const big: number[] = [];
  for (let run = 0; run < 3; run++) {
    small.push(await panFps(20));
    big.push(await panFps(2000));
  }
  const ratios = big.map((b, i) => b / small[i]);
  console.log(
    `publish map panning, frames/s: 2000 exports ${stats(big)}; 20 exports ${stats(small)}; ratio ${stats(ratios)}`,
  );
}, 120_000);
