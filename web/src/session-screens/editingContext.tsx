// The shared transcript-editing context: the editor's operations and the
// editing hints, offered to every transcript view inside the workspace.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import {
  type EditHints,
  readEditHints,
  type TranscriptEditor,
  type TranscriptOp,
  type WordChange,
  writeEditHints,
} from "./transcriptEdits";

export interface TranscriptEditing {
  applyTranscriptOp(op: TranscriptOp): WordChange[];
  undoTranscriptEdit(): boolean;
  redoTranscriptEdit(): boolean;
  canUndoTranscriptEdit: boolean;
  canRedoTranscriptEdit: boolean;
  hints: EditHints;
  markCoachSeen(): void;
  markUsed(): void;
}

const EditingContext = createContext<TranscriptEditing | null>(null);

export const useTranscriptEditing = (): TranscriptEditing | null => useContext(EditingContext);

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function TranscriptEditingProvider({ editor, children }: { editor: TranscriptEditor; children: ReactNode }) {
  const [hints, setHints] = useState<EditHints>(() => readEditHints(storage()));
  // Bumped after each step so the undo and redo flags are read again.
  const [, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const update = useCallback(
    (next: (h: EditHints) => EditHints) => setHints((h) => writeEditHints(storage(), h, next(h))),
    [],
  );
  const value = useMemo<TranscriptEditing>(
    () => ({
      applyTranscriptOp: (op) => {
        const changes = editor.apply(op);
        bump();
        return changes;
      },
      undoTranscriptEdit: () => {
        const done = editor.undo();
        bump();
        return done;
      },
      redoTranscriptEdit: () => {
        const done = editor.redo();
        bump();
        return done;
      },
      get canUndoTranscriptEdit() {
        return editor.canUndo;
      },
      get canRedoTranscriptEdit() {
        return editor.canRedo;
      },
      hints,
      markCoachSeen: () => update((h) => ({ ...h, coachSeen: true })),
      markUsed: () => update(() => ({ coachSeen: true, used: true })),
    }),
    [editor, hints, bump, update],
  );
  return <EditingContext.Provider value={value}>{children}</EditingContext.Provider>;
}
