// @vitest-environment happy-dom
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, test, vi } from "vitest";
import { ThemeProvider } from "../theme/ThemeProvider";
import { RangePicker } from "./SourceViews";

afterEach(cleanup);

function picker() {
  const onContinue = vi.fn();
  const { container } = render(
    <ThemeProvider>
      <RangePicker
        videoUrl="talk.mp4"
        fileName="talk.mp4"
        duration={120}
        onContinue={onContinue}
        onChooseAnother={() => {}}
      />
    </ThemeProvider>,
  );
  const field = (name: string) => container.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
  const range = () => container.querySelector("[data-range]")!.textContent;
  return { onContinue, field, range };
}

test("typed seconds apply as a whole on Enter or leaving the field, and the confirmed range is the typed one", async () => {
  const user = userEvent.setup();
  const { onContinue, field, range } = picker();
  await user.clear(field("range-end"));
  // Half typed, "9" of "90" would be a range ending before its start.
  await user.type(field("range-end"), "9");
  expect(range()).toBe("0:00 – 2:00");
  expect(field("range-start").value).toBe("0");
  await user.type(field("range-end"), "0{Enter}");
  expect(range()).toBe("0:00 – 1:30");
  await user.clear(field("range-start"));
  await user.type(field("range-start"), "30");
  await user.tab();
  expect(range()).toBe("0:30 – 1:30");
  expect([field("range-start").value, field("range-end").value]).toEqual(["30", "90"]);
  await user.click(screen.getByRole("button", { name: "Continue with this range" }));
  expect(onContinue).toHaveBeenCalledWith(30, 90);
});

test("a typed end past the video stops at its end, and a cleared field keeps its value", async () => {
  const user = userEvent.setup();
  const { field, range } = picker();
  await user.clear(field("range-end"));
  await user.type(field("range-end"), "490{Enter}");
  expect(range()).toBe("0:00 – 2:00");
  expect(field("range-end").value).toBe("120");
  await user.clear(field("range-start"));
  await user.tab();
  expect(field("range-start").value).toBe("0");
  expect(range()).toBe("0:00 – 2:00");
});
