// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, expect, test } from "vitest";
import { ThemeProvider } from "../theme/ThemeProvider";
import { type ExportCard, ExportsView } from "./RenderQueueView";

afterEach(cleanup);

const card = (id: string, exportedAt: string): ExportCard => ({
  id,
  clipIndex: 0,
  formatId: "youtube-shorts",
  platform: "youtube",
  label: `Clip ${id}`,
  width: 1080,
  height: 1920,
  fileSize: 2048,
  exportedAt,
  previewUrl: "",
  isMissing: true,
});

test("an export whose stored time is no date still shows its card beside the others", () => {
  const { container } = render(
    <ThemeProvider>
      <ExportsView
        results={[card("a", "2026-03-05T12:00:00Z"), card("b", ""), card("c", "yesterday")]}
        onOpenFolder={() => {}}
        onPublish={() => {}}
      />
    </ThemeProvider>,
  );
  const stamps = Object.fromEntries(
    [...container.querySelectorAll("[data-export-id]")].map((c) => [
      c.getAttribute("data-export-id"),
      [
        c.textContent?.includes(`Clip ${c.getAttribute("data-export-id")}`),
        /Exported[^\dA-Z]*([A-Z][a-z]{2} \d+, \d{4})?/.exec(c.textContent ?? "")?.[1] ?? "",
      ],
    ]),
  );
  expect(stamps).toEqual({ a: [true, "Mar 5, 2026"], b: [true, ""], c: [true, ""] });
});

test.each([false, true])(
  "the export cards' videos let go of their files when the view goes (strict mode %s)",
  async (strict) => {
    const view = (
      <ThemeProvider>
        <ExportsView
          results={[
            { ...card("a", "2026-03-05T12:00:00Z"), previewUrl: "http://127.0.0.1:9/a.mp4", isMissing: false },
            { ...card("b", "2026-03-05T12:00:00Z"), previewUrl: "http://127.0.0.1:9/b.mp4", isMissing: false },
          ]}
          onOpenFolder={() => {}}
          onPublish={() => {}}
        />
      </ThemeProvider>
    );
    const { container, unmount } = render(strict ? <StrictMode>{view}</StrictMode> : view);
    const videos = [...container.querySelectorAll("video")];
    await Promise.resolve();
    expect(videos.map((v) => v.getAttribute("src")).sort()).toEqual([
      "http://127.0.0.1:9/a.mp4#t=0.1",
      "http://127.0.0.1:9/b.mp4#t=0.1",
    ]);
    unmount();
    await Promise.resolve();
    expect(videos.map((v) => v.getAttribute("src"))).toEqual([null, null]);
  },
);
