// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, expect, test, vi } from "vitest";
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
  "the export cards hold no player: one hidden video at a time grabs their pictures and is let go once read (strict mode %s)",
  async (strict) => {
    const made: HTMLVideoElement[] = [];
    const create = document.createElement.bind(document);
    const spy = vi
      .spyOn(document, "createElement")
      .mockImplementation((name: string, options?: ElementCreationOptions) => {
        const el = create(name, options);
        if (name === "video") made.push(el as HTMLVideoElement);
        return el;
      });
    const url = (n: string) => `http://127.0.0.1:9/${n}-${strict}.mp4`;
    const view = (
      <ThemeProvider>
        <ExportsView
          results={[
            { ...card("a", "2026-03-05T12:00:00Z"), previewUrl: url("a"), isMissing: false },
            { ...card("b", "2026-03-04T12:00:00Z"), previewUrl: url("b"), isMissing: false },
          ]}
          onOpenFolder={() => {}}
          onPublish={() => {}}
        />
      </ThemeProvider>
    );
    try {
      const { container } = render(strict ? <StrictMode>{view}</StrictMode> : view);
      expect(container.querySelectorAll("video")).toHaveLength(0);
      expect(container.querySelectorAll("canvas[data-export-still]")).toHaveLength(2);
      // Each grab loads, seeks to 0.1 s and is let go before the next begins.
      for (const [i, name] of ["a", "b"].entries()) {
        await vi.waitFor(() => expect(made).toHaveLength(i + 1));
        const video = made[i];
        expect(video.getAttribute("src")).toBe(url(name));
        video.dispatchEvent(new Event("loadeddata"));
        await vi.waitFor(() => expect(video.currentTime).toBeCloseTo(0.1));
        video.dispatchEvent(new Event("seeked"));
        await vi.waitFor(() => expect(video.getAttribute("src")).toBeNull());
      }
      expect(made).toHaveLength(2);
    } finally {
      spy.mockRestore();
    }
  },
);
