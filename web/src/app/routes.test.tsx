// @vitest-environment happy-dom
import { render, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { expect, test } from "vitest";
import { appRoutes } from "./App";
import { ThemeProvider } from "../theme/ThemeProvider";

test.each([
  ["/", "/trovel"],
  ["/login", "/auth"],
  ["/auth", "/auth"],
  ["/no/such/page", "/trovel"],
  ["/oauth/x-connected?error=denied", "/oauth/x-connected"],
  ["/trovel/3f1c/clips", "/trovel/3f1c/clips"],
])(
  "%s ends at %s",
  async (start, end) => {
    const router = createMemoryRouter(appRoutes(), { initialEntries: [start] });
    const view = render(
      <ThemeProvider>
        <RouterProvider router={router} />
      </ThemeProvider>,
    );
    await waitFor(() => expect(router.state.location.pathname).toBe(end));
    // Redirects replace the entry: going back does not return to the start.
    expect(router.state.historyAction).not.toBe("PUSH");
    // Callback pages fill the window with their status instead of the frame.
    const shown = end.startsWith("/oauth/") ? "callback-status" : "title-bar";
    // Page modules load lazily; the session page brings the media library along.
    await waitFor(() => expect(view.getByTestId(shown)).toBeTruthy(), { timeout: 10_000 });
    view.unmount();
    // The first case pays for loading every lazy page module; on a busy machine
    // that alone can pass the default five seconds.
  },
  30_000,
);
