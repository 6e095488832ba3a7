// @vitest-environment happy-dom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { TranscriptEditingProvider, useTranscriptEditing, type TranscriptEditing } from "./editingContext";
import { TranscriptEditor } from "./transcriptEdits";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

test("the editing hints start from storage and store a change once, not a repeat", () => {
  localStorage.setItem("trovel:transcript-edit-hints:v1", '{"coachSeen":true,"used":false}');
  const editor = new TranscriptEditor({ getSession: () => null, setSession: () => {}, saveRangeWords: async () => {} });
  let editing: TranscriptEditing | null = null;
  function Probe() {
    editing = useTranscriptEditing();
    return <p>{editing ? `${editing.hints.coachSeen} ${editing.hints.used}` : "none"}</p>;
  }
  const view = render(
    <TranscriptEditingProvider editor={editor}>
      <Probe />
    </TranscriptEditingProvider>,
  );
  expect(view.container.textContent).toBe("true false");
  const writes = vi.spyOn(localStorage, "setItem");
  act(() => editing!.markCoachSeen());
  expect(writes).not.toHaveBeenCalled();
  act(() => editing!.markUsed());
  act(() => editing!.markUsed());
  expect(view.container.textContent).toBe("true true");
  expect(writes.mock.calls.map(([k, v]) => `${k}=${v}`)).toEqual([
    'trovel:transcript-edit-hints:v1={"coachSeen":true,"used":true}',
  ]);
});
