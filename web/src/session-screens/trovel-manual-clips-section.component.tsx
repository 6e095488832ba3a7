// The manual mode's clip section, a module of its own loaded when the clip
// panel first shows the manual mode: the list with its edit and delete
// actions, the add button and the clip editor dialog.
import { useMemo, useState } from "react";
import type { SessionController, SessionSnapshot } from "../session-flow/controller";
import { ManualClipDialog, type ManualEditorRequest, type RangeFrameContext } from "./ManualClipDialog";
import { initialSelectionOfClip } from "./manualClips";
import { analysisOf, SessionClipList, type StudioHandoff, useBrandingLogo } from "./SessionWorkspace";
import { CtaButton } from "../theme/buttons";
import { useTheme } from "../theme/ThemeProvider";

export function TrovelManualClipsSection({
  ctl,
  state,
  onSeek,
  studio,
  onEditorOpened,
}: {
  ctl: SessionController;
  state: SessionSnapshot;
  onSeek(clipIndex: number, rangeSeconds: number): void;
  studio?: StudioHandoff;
  onEditorOpened?(): void;
}) {
  const { theme } = useTheme();
  const [request, setRequest] = useState<ManualEditorRequest | null>(null);
  // Once the last clip is deleted the keyboard goes on to "Add clip".
  const [emptied, setEmptied] = useState(false);
  const s = state.session;
  const rangeLength = s ? s.rangeEnd - s.rangeStart : 0;
  const edit = (index: number) => {
    const clip = s?.manualClips.find((c) => c.index === index);
    if (!clip || !s) return;
    onEditorOpened?.();
    setRequest({ kind: "edit", clipIndex: index, initial: initialSelectionOfClip(clip, s.rangeWords) });
  };
  // The editor shows the range reframed as the preview frames it.
  const { logo } = useBrandingLogo(state.settings.branding);
  const analysis = analysisOf(s);
  const disabled = s?.disabledCollageRegionIds;
  const frameContext = useMemo<RangeFrameContext>(
    () => ({
      analysis,
      disabledRegionIds: new Set(disabled ?? []),
      branding: { settings: state.settings.branding, logo },
      captionSettings: state.settings.captions,
    }),
    [analysis, disabled, state.settings, logo],
  );
  const canEdit = state.rangeWords.length > 0;
  const add = (
    <CtaButton
      compact
      autoFocus={emptied && state.clipPreviews.length === 0}
      disabled={!canEdit}
      onClick={() => {
        onEditorOpened?.();
        setRequest({ kind: "create" });
      }}
      sx={state.clipPreviews.length > 0 ? { width: "100%", flex: "none" } : undefined}
    >
      Add clip
    </CtaButton>
  );
  return (
    <section aria-label="Manual clips" style={{ display: "grid", gap: 10 }}>
      {state.clipPreviews.length > 0 ? (
        <>
          <SessionClipList
            ctl={ctl}
            state={state}
            onEdit={canEdit ? edit : undefined}
            onSeek={onSeek}
            studio={studio}
            onEmptied={() => setEmptied(true)}
            footer={add}
          />
        </>
      ) : (
        <div style={{ display: "grid", justifyItems: "center", gap: 8, padding: "32px 16px", textAlign: "center" }}>
          <strong style={{ color: theme.text.primary }}>No manual clips yet</strong>
          <p style={{ margin: 0, color: theme.text.secondary, fontSize: 14 }}>
            Pick a start word and an end word to add a clip from the transcript.
          </p>
          {add}
        </div>
      )}
      {request && (
        <ManualClipDialog
          request={request}
          rangeWords={state.rangeWords}
          rangeLength={rangeLength}
          videoUrl={state.rangeTrimmedVideoUrl}
          frameContext={() => frameContext}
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
