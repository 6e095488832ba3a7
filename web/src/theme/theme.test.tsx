// @vitest-environment happy-dom
import { act, cleanup, render, screen } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { THEME_STORAGE_KEY } from "./mode";
import { ThemeProvider, useTheme } from "./ThemeProvider";
import { Toaster } from "./Toaster";
import { notify, useToasts } from "./toasts";

function Probe() {
  const { mode, toggleTheme } = useTheme();
  return (
    <button type="button" onClick={toggleTheme}>
      {mode}
    </button>
  );
}

afterEach(cleanup);
// The document stand-in has no real animation timeline.
MotionGlobalConfig.skipAnimations = true;

beforeEach(() => {
  localStorage.clear();
  document.head.innerHTML = '<meta name="theme-color" content="" />';
});

test.each([
  ["nothing stored", null, "dark"],
  ["a mode that is not one", "blue", "dark"],
  ["light", "light", "light"],
  ["dark", "dark", "dark"],
])("%s stored: starts and stores the right mode", (_name, stored, expected) => {
  if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
  render(
    <ThemeProvider>
      <Probe />
    </ThemeProvider>,
  );
  expect(screen.getByRole("button").textContent).toBe(expected);
  expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe(expected);
  expect(document.documentElement.dataset.theme).toBe(expected);
});

test("a change is applied to the document and stored", () => {
  render(
    <ThemeProvider>
      <Probe />
    </ThemeProvider>,
  );
  act(() => screen.getByRole("button").click());
  expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("light");
  expect(document.documentElement.style.colorScheme).toBe("light");
  expect(document.querySelector('meta[name="theme-color"]')!.getAttribute("content")).toBe("#FEF9E7");
  expect(document.body.style.background).toMatch(/#FEF9E7|rgb\(254, 249, 231\)/i);
});

test("useTheme outside its provider throws", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Probe />)).toThrow("useTheme must be used within a ThemeProvider");
});

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    useToasts.setState({ toasts: [] });
    render(
      <ThemeProvider>
        <Toaster />
      </ThemeProvider>,
    );
  });
  afterEach(() => vi.useRealTimers());

  const open = () => useToasts.getState().toasts.length;

  test("a loading toast stays until updated, then closes after the new type's time", () => {
    let id = "";
    act(() => {
      id = notify.loading("Rendering");
    });
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByLabelText("Loading")).toBeTruthy();
    act(() => notify.update(id, "success", "Rendered"));
    expect(screen.queryByLabelText("Loading")).toBeNull();
    expect(screen.getByLabelText("success")).toBeTruthy();
    act(() => vi.advanceTimersByTime(3999));
    expect(open()).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(open()).toBe(0);
  });

  test.each([
    ["success", 4000],
    ["error", 5000],
    ["info", 3000],
    ["warning", 3000],
  ] as const)("%s closes after %i ms", (type, ms) => {
    act(() => {
      notify[type]("Title", "Text");
    });
    act(() => vi.advanceTimersByTime(ms - 1));
    expect(open()).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(open()).toBe(0);
  });

  test("an explicit duration holds whatever the type", () => {
    act(() => {
      notify.info("Title", undefined, { duration: 8000 });
    });
    act(() => vi.advanceTimersByTime(7999));
    expect(open()).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(open()).toBe(0);
  });
});
