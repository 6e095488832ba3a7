// The publish dialogs: the form beside the preview, the progress while a run
// is active, and the result.
import {
  Box,
  Checkbox,
  FormControlLabel,
  LinearProgress,
  MenuItem,
  Select,
  Switch,
  TextField,
  ToggleButton,
  ToggleButtonGroup,
  Typography,
} from "@mui/material";
import { TrovelDialog, TrovelDialogFooter } from "../../frame/TrovelDialog";
import { openExternal } from "../../host/shell-services";
import { useTheme } from "../../theme/ThemeProvider";
import { ASPECT_CSS, findFormat } from "./formats";
import {
  DISCLOSURE_NEEDED,
  PUBLISH_LABELS,
  TIKTOK_TITLE_LIMIT,
  tiktokReady,
  updateTikTokForm,
  type TikTokForm,
} from "./publish-rules";
import type { PublishFlow } from "./usePublishFlow";
import { releaseWhenRemoved } from "../../shared/video";

export const TIKTOK_PRIVACY_LABELS: Record<string, string> = {
  PUBLIC_TO_EVERYONE: "Everyone",
  MUTUAL_FOLLOW_FRIENDS: "Friends",
  FOLLOWER_OF_CREATOR: "Followers",
  SELF_ONLY: "Only me",
};

const PRIVATE_BRANDED = "Branded content visibility cannot be set to private.";

export function PublishDialogs({ flow }: { flow: PublishFlow }) {
  const { theme } = useTheme();
  const d = flow.dialog;
  const label = d ? PUBLISH_LABELS[d.platform] : "";
  const running = flow.phase !== null;
  const isTikTok = d?.platform === "tiktok";
  const ready = !isTikTok || tiktokReady(flow.tiktok, flow.creator);
  const disclosureMissing =
    isTikTok && flow.tiktok.commercialDisclosure && !flow.tiktok.brandOrganic && !flow.tiktok.brandContent;
  const change = (c: Partial<TikTokForm>) => flow.setTikTok(updateTikTokForm(flow.tiktok, c, flow.creator));
  const aspect = ASPECT_CSS[findFormat(d?.item.formatId)?.aspectId ?? "9-16"];
  const portrait = aspect === "9 / 16" || aspect === "4 / 5";
  const submitDisabled = running || !d?.result || !flow.title.trim() || !ready;

  const creatorLine = flow.creatorError ?? flow.creatorBlocker;
  return (
    <>
      <TrovelDialog
        isOpen={!!d && !running && !flow.success}
        onClose={flow.close}
        title={`Publish to ${label}`}
        contentWidth="min(calc(100vw - 64px), 1320px)"
        scrollBehavior="outside"
        closeOnOverlayClick={!running}
        footer={
          <TrovelDialogFooter
            onCancel={flow.close}
            onSubmit={() => void flow.submit()}
            submitText="Publish"
            submitDisabled={submitDisabled}
            submitTitle={disclosureMissing ? DISCLOSURE_NEEDED : undefined}
          />
        }
      >
        {d && (
          <Box
            sx={{
              display: "flex",
              flexDirection: { xs: "column", lg: "row" },
              gap: 3,
              height: { lg: "min(calc(85vh - 9rem), 640px)" },
            }}
          >
            <Box
              sx={{
                flexShrink: 0,
                display: "flex",
                justifyContent: "center",
                ...(portrait ? { height: { lg: "100%" }, maxWidth: { xs: 280, lg: "none" } } : { width: { lg: 560 } }),
              }}
            >
              {d.result.previewUrl ? (
                <video
                  ref={releaseWhenRemoved}
                  src={d.result.previewUrl}
                  controls
                  playsInline
                  style={{
                    aspectRatio: aspect,
                    height: portrait ? "100%" : undefined,
                    width: portrait ? undefined : "100%",
                    background: "#000",
                  }}
                />
              ) : (
                <Box
                  sx={{
                    aspectRatio: aspect,
                    bgcolor: "#000",
                    color: "#fff",
                    display: "flex",
                    alignItems: "center",
                    justifyContent: "center",
                  }}
                >
                  No preview available
                </Box>
              )}
            </Box>
            <Box sx={{ flex: 1, overflowY: "auto", display: "flex", flexDirection: "column", gap: 1.5 }}>
              {d.platform === "youtube" ? (
                <>
                  <Typography sx={{ fontWeight: 600 }}>{d.readiness.accountLabel || "YouTube account"}</Typography>
                  <Typography sx={{ fontSize: 13, color: theme.text.muted }}>
                    {d.readiness.ownerChannelLabel
                      ? `Publishing as owner channel: ${d.readiness.ownerChannelLabel}`
                      : "Upload uses your linked account."}
                  </Typography>
                  <TextField
                    size="small"
                    label="Title"
                    value={flow.title}
                    onChange={(e) => flow.setTitle(e.target.value)}
                  />
                  <TextField
                    size="small"
                    label="Description"
                    multiline
                    minRows={4}
                    value={flow.description}
                    onChange={(e) => flow.setDescription(e.target.value)}
                  />
                  <Typography sx={{ fontWeight: 600 }}>Privacy</Typography>
                  <ToggleButtonGroup
                    exclusive
                    size="small"
                    value={flow.privacy}
                    onChange={(_, v) => v && flow.setPrivacy(v)}
                  >
                    <ToggleButton value="private">Private</ToggleButton>
                    <ToggleButton value="unlisted">Unlisted</ToggleButton>
                    <ToggleButton value="public">Public</ToggleButton>
                  </ToggleButtonGroup>
                </>
              ) : (
                <>
                  <Typography sx={{ fontWeight: 600 }}>{flow.creator?.nickname || "TikTok account"}</Typography>
                  <Typography sx={{ fontSize: 13, color: theme.text.muted }}>
                    {flow.creator
                      ? flow.creator.username
                        ? `@${flow.creator.username}`
                        : ""
                      : "Loading current TikTok posting settings…"}
                  </Typography>
                  {creatorLine && (
                    <Typography sx={{ color: theme.status.danger, fontSize: 13 }}>{creatorLine}</Typography>
                  )}
                  <TextField
                    size="small"
                    label="Title"
                    value={flow.title}
                    onChange={(e) => flow.setTitle(e.target.value.slice(0, TIKTOK_TITLE_LIMIT))}
                  />
                  <Typography sx={{ fontWeight: 600 }}>Privacy (required)</Typography>
                  <Select
                    size="small"
                    displayEmpty
                    value={flow.tiktok.privacy ?? ""}
                    disabled={running || !flow.creator}
                    inputProps={{ "aria-label": "Privacy (required)" }}
                    onChange={(e) => change({ privacy: (e.target.value as string) || null })}
                  >
                    <MenuItem value="" disabled>
                      Select privacy
                    </MenuItem>
                    {(flow.creator?.privacyLevelOptions ?? []).map((o) => (
                      <MenuItem key={o} value={o} disabled={o === "SELF_ONLY" && flow.tiktok.brandContent}>
                        {TIKTOK_PRIVACY_LABELS[o] ?? o}
                      </MenuItem>
                    ))}
                  </Select>
                  {flow.tiktok.brandContent && (
                    <Typography sx={{ fontSize: 12, color: theme.text.muted }}>{PRIVATE_BRANDED}</Typography>
                  )}
                  <Typography sx={{ fontWeight: 600 }}>Allow interactions</Typography>
                  <Box sx={{ display: "flex", gap: 2, flexWrap: "wrap" }}>
                    {(
                      [
                        ["allowComment", "Allow Comment", flow.creator?.commentDisabled],
                        ["allowDuet", "Allow Duet", flow.creator?.duetDisabled],
                        ["allowStitch", "Allow Stitch", flow.creator?.stitchDisabled],
                      ] as const
                    ).map(([key, text, off]) => (
                      <FormControlLabel
                        key={key}
                        label={text}
                        control={
                          <Checkbox
                            size="small"
                            checked={flow.tiktok[key]}
                            disabled={!!off || running}
                            onChange={(e) => change({ [key]: e.target.checked })}
                          />
                        }
                      />
                    ))}
                  </Box>
                  <Typography sx={{ fontWeight: 600 }}>AI-generated content</Typography>
                  <FormControlLabel
                    label="This content is AI-generated"
                    control={
                      <Switch checked={flow.tiktok.isAigc} onChange={(e) => change({ isAigc: e.target.checked })} />
                    }
                  />
                  <Typography sx={{ fontWeight: 600 }}>Content disclosure</Typography>
                  <FormControlLabel
                    label="This content promotes yourself, a brand, product or service"
                    control={
                      <Switch
                        checked={flow.tiktok.commercialDisclosure}
                        onChange={(e) => change({ commercialDisclosure: e.target.checked })}
                      />
                    }
                  />
                  {flow.tiktok.commercialDisclosure && (
                    <Box sx={{ border: `1px solid ${theme.border.primary}`, borderRadius: 1.5, p: 1.5 }}>
                      <FormControlLabel
                        label={
                          <Box>
                            <div>Your brand</div>
                            <Typography sx={{ fontSize: 12, color: theme.text.muted }}>
                              You are promoting yourself or your own business.
                            </Typography>
                          </Box>
                        }
                        control={
                          <Checkbox
                            checked={flow.tiktok.brandOrganic}
                            onChange={(e) => change({ brandOrganic: e.target.checked })}
                          />
                        }
                      />
                      <FormControlLabel
                        label={
                          <Box>
                            <div>Branded content</div>
                            <Typography sx={{ fontSize: 12, color: theme.text.muted }}>
                              You are promoting another brand or a third party.
                              {flow.tiktok.privacy === "SELF_ONLY" ? ` ${PRIVATE_BRANDED}` : ""}
                            </Typography>
                          </Box>
                        }
                        control={
                          <Checkbox
                            checked={flow.tiktok.brandContent}
                            disabled={flow.tiktok.privacy === "SELF_ONLY"}
                            onChange={(e) => change({ brandContent: e.target.checked })}
                          />
                        }
                      />
                      <Typography
                        sx={{ fontSize: 12, color: disclosureMissing ? theme.status.danger : theme.text.muted }}
                      >
                        {flow.tiktok.brandContent
                          ? "Your photo/video will be labeled as 'Paid partnership'"
                          : flow.tiktok.brandOrganic
                            ? "Your photo/video will be labeled as 'Promotional content'"
                            : DISCLOSURE_NEEDED}
                      </Typography>
                    </Box>
                  )}
                  <Typography sx={{ fontSize: 12, color: theme.text.muted }}>
                    After you publish, it may take a few minutes for the content to process and be visible on your
                    profile.
                  </Typography>
                  <FormControlLabel
                    label={
                      flow.tiktok.brandContent
                        ? "By posting, you agree to TikTok's Branded Content Policy and Music Usage Confirmation"
                        : "By posting, you agree to TikTok's Music Usage Confirmation"
                    }
                    control={
                      <Switch
                        checked={flow.tiktok.musicUsageConfirmed}
                        onChange={(e) => change({ musicUsageConfirmed: e.target.checked })}
                      />
                    }
                  />
                </>
              )}
            </Box>
          </Box>
        )}
      </TrovelDialog>
      <TrovelDialog
        isOpen={!!d && running}
        onClose={() => {}}
        title={`Publishing to ${label}…`}
        size="sm"
        isLoading
        closeOnOverlayClick={false}
      >
        <Typography sx={{ mb: 1.5 }}>
          Keep this window open. Your clip is uploading and cannot be posted twice.
        </Typography>
        {flow.phase === "preparing" && <Typography>Preparing file…</Typography>}
        {flow.phase === "uploading" && (
          <>
            <Typography>Uploading video… {Math.round(flow.progress * 100)}%</Typography>
            <LinearProgress variant="determinate" value={Math.round(flow.progress * 100)} />
          </>
        )}
        {flow.phase === "publishing" && (
          <>
            <Typography>Publishing to {label}…</Typography>
            <LinearProgress />
          </>
        )}
      </TrovelDialog>
      <TrovelDialog
        isOpen={!!flow.success}
        onClose={flow.closeSuccess}
        title={`Published to ${flow.success?.label ?? ""}`}
        footer={
          <TrovelDialogFooter
            onCancel={flow.closeSuccess}
            cancelText="Close"
            onSubmit={() => {
              const url = flow.success?.watchUrl;
              if (url) openExternal(url).catch(() => window.open(url, "_blank", "noopener"));
              flow.closeSuccess();
            }}
            submitText={`Open on ${flow.success?.label ?? ""}`}
            submitDisabled={!flow.success?.watchUrl}
          />
        }
      >
        {flow.success?.watchUrl
          ? "Published successfully."
          : `Published successfully. ${flow.success?.label} may take a few more minutes before the post is visible.`}
      </TrovelDialog>
    </>
  );
}
