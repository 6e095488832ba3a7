// The manual mode's clip section, a module of its own loaded when the clip
// panel first shows the manual mode: the list with its edit and delete
// actions, the add button and the clip editor dialog.
import { useState } from "react";
import type { SessionController, SessionSnapshot } from "../session-flow/controller";
import { ManualClipDialog, type ManualEditorRequest } from "./ManualClipDialog";
import { initialSelectionOfClip } from "./manualClips";
import { SessionClipList, type StudioHandoff } from "./SessionWorkspace";

export function TrovelManualClipsSection({
  ctl,
  state,
  onSeek,
  studio,
}: {
  ctl: SessionController;
  state: SessionSnapshot;
  onSeek(clipIndex: number, rangeSeconds: number): void;
  studio?: StudioHandoff;
}) {
  const [request, setRequest] = useState<ManualEditorRequest | null>(null);
  const s = state.session;
  const rangeLength = s ? s.rangeEnd - s.rangeStart : 0;
  const edit = (index: number) => {
    const clip = s?.manualClips.find((c) => c.index === index);
    if (clip && s) setRequest({ kind: "edit", clipIndex: index, initial: initialSelectionOfClip(clip, s.rangeWords) });
  };
  return (
    <section aria-label="Manual clips" style={{ display: "grid", gap: 8 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <strong>Manual clips</strong>
        <button type="button" disabled={state.rangeWords.length === 0} onClick={() => setRequest({ kind: "create" })}>
          Add clip
        </button>
      </div>
      {state.clipPreviews.length > 0 ? (
        <SessionClipList ctl={ctl} state={state} onEdit={edit} onSeek={onSeek} studio={studio} />
      ) : (
        <p style={{ margin: 0, opacity: 0.75 }}>No manual clips yet. Pick words of the transcript to make one.</p>
      )}
      {request && (
        <ManualClipDialog
          request={request}
          rangeWords={state.rangeWords}
          rangeLength={rangeLength}
          videoUrl={state.rangeTrimmedVideoUrl}
          onCancel={() => setRequest(null)}
          onSave={(range, index) => {
            setRequest(null);
            ctl.upsertManualClip(range, index);
          }}
        />
      )}
    </section>
  );
}

export default TrovelManualClipsSection;
