// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { ThemeProvider } from "../theme/ThemeProvider";
import { TrovelDialog, TrovelDialogFooter, type TrovelDialogFooterProps } from "./TrovelDialog";

afterEach(cleanup);

function open(
  footer: Partial<TrovelDialogFooterProps>,
  dialog: { onFormSubmit?: () => void; isLoading?: boolean; closeOnOverlayClick?: boolean } = {},
) {
  const calls = { submit: vi.fn(), cancel: vi.fn(), formSubmit: vi.fn(), close: vi.fn() };
  render(
    <ThemeProvider>
      <TrovelDialog
        isOpen
        onClose={calls.close}
        title="Rename"
        isLoading={dialog.isLoading}
        closeOnOverlayClick={dialog.closeOnOverlayClick}
        onFormSubmit={dialog.onFormSubmit ? calls.formSubmit : undefined}
        footer={<TrovelDialogFooter onSubmit={calls.submit} onCancel={calls.cancel} {...footer} />}
      >
        <input aria-label="name" />
      </TrovelDialog>
    </ThemeProvider>,
  );
  return calls;
}

const pressEnter = () => fireEvent.submit(screen.getByLabelText("name").closest("form")!);

test.each([
  ["a blue footer submits", {}, {}, "submit"],
  ["a red footer does nothing", { submitColorScheme: "red" }, {}, null],
  ["a red footer with a form handler calls it", { submitColorScheme: "red" }, { onFormSubmit: () => {} }, "formSubmit"],
  ["the form handler comes first", {}, { onFormSubmit: () => {} }, "formSubmit"],
  ["nothing while loading", { isLoading: true }, {}, null],
  ["nothing while the submit is disabled", { submitDisabled: true }, {}, null],
] as const)("Enter: %s", (_name, footer, dialog, expected) => {
  const calls = open(footer, dialog);
  pressEnter();
  for (const [name, fn] of Object.entries(calls)) expect(fn).toHaveBeenCalledTimes(name === expected ? 1 : 0);
});

test("a red submit acts on its click", () => {
  const calls = open({ submitColorScheme: "red", submitText: "Log out" });
  fireEvent.click(screen.getByRole("button", { name: "Log out" }));
  expect(calls.submit).toHaveBeenCalledTimes(1);
});

test.each([
  ["closes", {}, 1],
  ["stays while loading", { isLoading: true }, 0],
  ["stays without overlay closing", { closeOnOverlayClick: false }, 0],
])("Escape %s", (_name, dialog, closes) => {
  const calls = open({}, dialog);
  fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
  expect(calls.close).toHaveBeenCalledTimes(closes);
});

test("presses inside a dialog opened from the title bar never reach it", () => {
  const bar = { mouseDown: vi.fn(), doubleClick: vi.fn() };
  render(
    <ThemeProvider>
      <header onMouseDown={bar.mouseDown} onDoubleClick={bar.doubleClick}>
        <TrovelDialog isOpen onClose={() => {}} title="Log out?">
          <input aria-label="name" />
        </TrovelDialog>
      </header>
    </ThemeProvider>,
  );
  fireEvent.mouseDown(screen.getByLabelText("name"));
  fireEvent.doubleClick(screen.getByLabelText("name"));
  expect(bar.mouseDown).not.toHaveBeenCalled();
  expect(bar.doubleClick).not.toHaveBeenCalled();
});
