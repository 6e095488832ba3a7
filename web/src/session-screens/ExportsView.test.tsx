// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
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
