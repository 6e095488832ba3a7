// @vitest-environment happy-dom
import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { CollapsibleSection, OptionPills, ProgressRow } from "./controls";
import { PlatformBadgeStack } from "./PlatformBadge";

afterEach(cleanup);

describe("shared controls", () => {
  test.each([
    [0.426, "43%"],
    [null, ""],
  ])("progress row of %s", (value, percent) => {
    render(<ProgressRow label="Rendering" value={value} caption="clip 2" />);
    expect(screen.getByText(percent ? `clip 2 ${percent}` : "clip 2")).toBeTruthy();
  });

  test("a collapsible section shows its body only when open", () => {
    const onOpenChange = vi.fn();
    render(
      <CollapsibleSection title="Audio" onOpenChange={onOpenChange}>
        <p>body</p>
      </CollapsibleSection>,
    );
    expect(screen.queryByText("body")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Audio/ }));
    expect(screen.getByText("body")).toBeTruthy();
    expect(onOpenChange).toHaveBeenCalledWith(true);
  });

  test("option pills report the picked value and mark the selected one", () => {
    const onChange = vi.fn();
    render(
      <OptionPills
        options={[
          { value: "a", label: "A" },
          { value: "b", label: "B" },
        ]}
        value="a"
        onChange={onChange}
      />,
    );
    expect(screen.getByRole("radio", { name: "A" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "B" }));
    expect(onChange).toHaveBeenCalledWith("b");
  });

  test.each([
    [[], 0],
    [["tiktok"], 1],
    [["instagram", "threads", "facebook"], 3],
  ])("a badge stack of %j draws %d tiles", (platforms, tiles) => {
    const { container } = render(<PlatformBadgeStack platforms={platforms} />);
    expect(container.querySelectorAll("[data-platform]")).toHaveLength(tiles);
    for (const img of container.querySelectorAll("img")) expect(img.getAttribute("draggable")).toBe("false");
  });
});
