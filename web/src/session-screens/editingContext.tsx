// The shared transcript-editing context: the editor's operations and the
// editing hints, offered to every transcript view inside the workspace.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { loadTranscriptHints, saveTranscriptHints, type TranscriptHints } from "../session/settings";
import type { TranscriptEditor, TranscriptOp, WordChange } from "./transcriptEdits";

export interface TranscriptEditing {
  applyTranscriptOp(op: TranscriptOp): WordChange[];
  undoTranscriptEdit(): boolean;
  redoTranscriptEdit(): boolean;
  canUndoTranscriptEdit: boolean;
  canRedoTranscriptEdit: boolean;
  hints: TranscriptHints;
  markCoachSeen(): void;
  markUsed(): void;
}

const EditingContext = createContext<TranscriptEditing | null>(null);

export const useTranscriptEditing = (): TranscriptEditing | null => useContext(EditingContext);

export function TranscriptEditingProvider({ editor, children }: { editor: TranscriptEditor; children: ReactNode }) {
  const [hints, setHints] = useState<TranscriptHints>(loadTranscriptHints);
  // Bumped after each step so the undo and redo flags are read again.
  const [, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  // A change is stored only when a value differs.
  const update = useCallback(
    (next: (h: TranscriptHints) => TranscriptHints) =>
      setHints((h) => {
        const n = next(h);
        if (n.coachSeen === h.coachSeen && n.used === h.used) return h;
        saveTranscriptHints(n);
        return n;
      }),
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
