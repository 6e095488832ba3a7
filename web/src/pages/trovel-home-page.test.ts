// The home page is the first page of every start: its modules must load
// without the media library, which only the pages that read media need.
import { expect, it, vi } from "vitest";

vi.mock("mediabunny", () => {
  throw new Error("the media library was loaded");
});

it("loads the home page's modules without the media library", async () => {
  const page = await import("./trovel-home-page.component");
  expect(Object.keys(page).length).toBeGreaterThan(0);
});
