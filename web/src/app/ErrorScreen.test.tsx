// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";

const reported: unknown[] = [];
vi.mock("../shell/crash-report", () => ({ captureException: (e: unknown) => reported.push(e) }));

import { ErrorBoundary } from "./ErrorScreen";

afterEach(cleanup);

test("a render error shows the error screen, is reported, and Try again renders anew", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  let broken = true;
  function Page() {
    if (broken) throw new TypeError("no clips");
    return <p>clips</p>;
  }
  render(
    <ErrorBoundary>
      <Page />
    </ErrorBoundary>,
  );
  expect(screen.getByText("Application Error")).toBeTruthy();
  expect(screen.getByText("TypeError: no clips")).toBeTruthy();
  expect(reported).toHaveLength(1);
  broken = false;
  fireEvent.click(screen.getByRole("button", { name: "Try again" }));
  expect(screen.getByText("clips")).toBeTruthy();
});
