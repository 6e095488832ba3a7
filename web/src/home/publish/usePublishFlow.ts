// Publishing one export to TikTok or YouTube from the map: the checks
// before the dialog opens, the run with its phases, and the publish records
// written before and after the upload.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { HttpError, serverErrorText } from "../../account/api-client";
import { account, isOnlineSession, useAuthStore } from "../../account/auth-store";
import { setReturnPath } from "../../auth/return-path";
import { invoke } from "../../host/host";
import { getExportFile } from "../../project/registration";
import { readVideoDuration } from "../../media/mediaSource";
import type { Platform, PublishResult } from "../../social/social-service";
import { socialServices } from "../../social/social";
import { notify } from "../../theme/toasts";
import { insideDesktop } from "../../host/shell-services";
import { channelHint, channelReadiness, type ChannelReadiness } from "../owners/channels";
import { connectionsFor, ownerCommands } from "../owners/owners-store";
import { resolveExportMedia, buildResult, type ExportResult } from "./media";
import type { ExportItem, PublishRecord } from "./model";
import {
  classifyFailure,
  creatorBlocker,
  defaultTitle,
  durationRefusal,
  EMPTY_TIKTOK_FORM,
  finalStatus,
  PUBLISH_LABELS,
  realWatchUrl,
  tiktokReady,
  type CreatorInfo,
  type TikTokForm,
} from "./publish-rules";
import type { AvailableChannel } from "../owners/channels";

export type Phase = "preparing" | "uploading" | "publishing";

// The export's bytes as a file, checked against the stored size.
export async function readExportFile(item: ExportItem): Promise<File> {
  const { fileName, relativePath, fileSize, formatId, clipIndex } = item;
  const file = await getExportFile(
    { displayPath: fileName, relativePath, fileSize, formatId, clipIndex },
    item.projectId,
    invoke,
  );
  if (!file) throw new Error("Could not read the exported video file.");
  return file;
}

export interface DialogState {
  item: ExportItem;
  result: ExportResult;
  platform: "youtube" | "tiktok";
  readiness: ChannelReadiness;
}

export interface PublishFlowDeps {
  available: AvailableChannel[];
  onRecord: (exportId: string, record: PublishRecord) => void;
  refresh: () => void;
}

const nowIso = () => new Date().toISOString();

export function usePublishFlow({ available, onRecord, refresh }: PublishFlowDeps) {
  const navigate = useNavigate();
  const auth = useAuthStore((s) => s);
  const online = isOnlineSession(auth);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [preparingKey, setPreparingKey] = useState<string | null>(null);
  const [publishingKeys, setPublishingKeys] = useState<Set<string>>(new Set());
  const [phase, setPhase] = useState<Phase | null>(null);
  const [progress, setProgress] = useState(0);
  const [success, setSuccess] = useState<{ label: string; watchUrl: string | null } | null>(null);
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [privacy, setPrivacy] = useState("private");
  const [tiktok, setTikTok] = useState<TikTokForm>(EMPTY_TIKTOK_FORM);
  const [creator, setCreator] = useState<CreatorInfo | null>(null);
  const [creatorError, setCreatorError] = useState<string | null>(null);
  const run = useRef(0);
  const active = useRef(false);
  const opening = useRef(false);
  const availableRef = useRef(available);
  useLayoutEffect(() => {
    availableRef.current = available;
  }, [available]);

  const setKey = (key: string, on: boolean) =>
    setPublishingKeys((old) => {
      if (old.has(key) === on) return old;
      const next = new Set(old);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });

  const signInPrompt = useCallback(() => {
    const s = account().store.getState();
    if (s.user && s.isAuthenticated && s.sessionMode !== "online") {
      notify.warning("Account offline", "Connect to the internet to publish clips.");
      return;
    }
    setReturnPath(location.pathname + location.search + location.hash);
    navigate("/auth");
  }, [navigate]);

  const connect = useCallback(async (platform: string) => {
    if (!isOnlineSession(account().store.getState())) return;
    const returnPath = `${location.pathname}?tab=publish`;
    if (platform === "youtube") await socialServices().youtube.redirectToYoutubeConnect(returnPath);
    else
      await socialServices().social.redirectToConnect(
        (platform === "facebook" ? "meta" : platform) as Platform,
        returnPath,
      );
  }, []);

  const writeRecord = useCallback(
    async (item: ExportItem, platform: string, fields: Partial<PublishRecord> & { status: string }) => {
      const key = `${item.id}:${platform}`;
      const page: PublishRecord = {
        id: fields.jobId || key,
        exportId: item.id,
        platform,
        status: fields.status,
        jobId: fields.jobId ?? null,
        watchUrl: fields.watchUrl ?? null,
        externalId: fields.externalId ?? null,
        errorMessage: fields.errorMessage ?? null,
        publishedAt: fields.status === "succeeded" ? nowIso() : null,
        createdAt: nowIso(),
        updatedAt: nowIso(),
      };
      onRecord(item.id, page);
      if (page.status !== "pending") setKey(key, false);
      if (!insideDesktop()) return;
      try {
        const stored = await invoke<PublishRecord>("trovel_export_publish_upsert", {
          publish: {
            exportId: item.id,
            platform,
            status: page.status,
            jobId: page.jobId,
            watchUrl: page.watchUrl,
            externalId: page.externalId,
            errorMessage: page.errorMessage,
          },
        });
        onRecord(item.id, stored);
      } catch (error) {
        console.error("publish: persist record failed", error);
      }
    },
    [onRecord],
  );

  const open = useCallback(
    async (item: ExportItem, platform: string) => {
      if (opening.current || dialog) return;
      if (!item.trovelOwnerId) {
        notify.error("Owner required", "Assign an owner to this project before publishing.");
        return;
      }
      if (!isOnlineSession(account().store.getState())) {
        signInPrompt();
        return;
      }
      opening.current = true;
      const key = `${item.id}:${platform}`;
      setPreparingKey(key);
      try {
        const stored = await ownerCommands.loadOwnerChannels(item.trovelOwnerId).catch(() => []);
        const readiness = channelReadiness(stored, platform, availableRef.current, connectionsFor);
        if (!readiness.connected) {
          const linked = readiness.ownerChannelLabel || readiness.accountConnections.length;
          notify.error(linked ? "Channel unavailable" : "Channel not linked", channelHint(readiness, platform));
          return;
        }
        const media = await resolveExportMedia(item);
        if (!media.previewUrl) {
          notify.error("Export missing", "The export file was not found on disk.");
          return;
        }
        if (!active.current) {
          setTitle(defaultTitle(item));
          setDescription(item.socialDescription ?? "");
          setPrivacy("private");
          setTikTok(EMPTY_TIKTOK_FORM);
          setCreator(null);
          setCreatorError(null);
        }
        setDialog({ item, result: buildResult(item, media), platform: platform as "youtube" | "tiktok", readiness });
      } finally {
        setPreparingKey(null);
        opening.current = false;
      }
    },
    [dialog, signInPrompt],
  );

  // Creator info when the TikTok dialog opens with a connected account.
  const connection = dialog?.readiness.accountConnections[0];
  const connectionId = connection ? String(connection.id ?? connection.connectionId ?? "") : null;
  useEffect(() => {
    if (!dialog || dialog.platform !== "tiktok" || !dialog.readiness.connected || !connectionId) return;
    let live = true;
    socialServices()
      .social.getTikTokCreatorInfo(connectionId)
      .then((info) => live && setCreator(info as CreatorInfo))
      .catch(
        (error) => live && setCreatorError(serverErrorText(error, "") || "Could not load TikTok account settings."),
      );
    return () => {
      live = false;
    };
  }, [dialog, connectionId]);

  // The slow-upload notice: once per 30 s without progress.
  const lastProgress = useRef({ value: 0, at: 0, shown: false });
  useEffect(() => {
    lastProgress.current = { value: progress, at: Date.now(), shown: false };
  }, [progress]);
  useEffect(() => {
    if (phase !== "uploading") return;
    const timer = setInterval(() => {
      const p = lastProgress.current;
      if (!p.shown && p.value < 1 && Date.now() - p.at >= 30_000) {
        p.shown = true;
        notify.info("Upload still in progress", "Your video is still uploading. Large clips can take a few minutes.");
      }
    }, 5000);
    return () => clearInterval(timer);
  }, [phase]);

  const submit = useCallback(async () => {
    if (!dialog || active.current || !title.trim()) return;
    const { item, platform } = dialog;
    const label = PUBLISH_LABELS[platform];
    if (platform === "tiktok" && !tiktokReady(tiktok, creator)) {
      notify.error(
        "Publish failed",
        creator?.blockerMessage ||
          "Choose TikTok privacy, complete content disclosure, and confirm Music Usage before publishing.",
      );
      return;
    }
    const mine = ++run.current;
    const current = () => run.current === mine;
    active.current = true;
    setPhase("preparing");
    setProgress(0);
    const key = `${item.id}:${platform}`;
    setKey(key, true);
    try {
      await writeRecord(item, platform, { status: "pending" });
      let file: File;
      try {
        file = await readExportFile(item);
      } catch {
        if (!current()) return;
        notify.error("Upload failed", "Could not read the exported video file.");
        await writeRecord(item, platform, {
          status: "failed",
          errorMessage: "Could not read the exported video file.",
        });
        setKey(key, false);
        return;
      }
      if (!current()) return;
      setPhase("uploading");
      const onUploadProgress = (f: number) => current() && setProgress(f);
      const onUploadPhaseChange = (p: string) => current() && p === "publishing" && setPhase("publishing");
      const common = {
        projectId: item.projectId,
        exportId: item.id,
        connectionId,
        video: file,
        expectedFileSize: item.fileSize,
        clipIndex: item.clipIndex,
        formatId: item.formatId,
        onUploadProgress,
        onUploadPhaseChange,
      };
      let answer: PublishResult;
      if (platform === "tiktok") {
        let duration: number;
        try {
          duration = await readVideoDuration(file);
        } catch {
          duration = Math.max(0, item.clipEndSec - item.clipStartSec);
        }
        const refusal = durationRefusal(duration, creator);
        if (refusal) throw new Error(refusal);
        answer = await socialServices().social.publishTrovelToTikTok({
          ...common,
          platform: "tiktok",
          title: title.slice(0, 2200),
          options: {
            caption: title.slice(0, 2200),
            durationSec: duration,
            privacyLevel: tiktok.privacy,
            disableComment: !tiktok.allowComment,
            disableDuet: !tiktok.allowDuet,
            disableStitch: !tiktok.allowStitch,
            brandContentToggle: tiktok.brandContent,
            brandOrganicToggle: tiktok.brandOrganic,
            isAigc: tiktok.isAigc,
            musicUsageConfirmed: tiktok.musicUsageConfirmed,
          },
        });
      } else {
        answer = await socialServices().youtube.publishTrovelExport({
          ...common,
          platform: "youtube",
          title,
          description: description || undefined,
          privacyStatus: privacy,
        });
      }
      if (!current()) return;
      const watchUrl = realWatchUrl(answer.watchUrl);
      const status = finalStatus({ status: answer.status, watchUrl });
      await writeRecord(item, platform, {
        status,
        jobId: answer.jobId,
        watchUrl,
        externalId: answer.externalId ?? answer.youtubeVideoId ?? null,
      });
      if (status === "succeeded") setSuccess({ label, watchUrl });
      else if (answer.status === "processing")
        notify.info("Processing", `${label} is finishing your post. We'll update when it's ready.`);
      else notify.success("Published", `Your clip is now on ${label}.`);
    } catch (error) {
      if (!current()) return;
      setKey(key, false);
      const message = serverErrorText(error, `${label} upload failed`);
      const status = error instanceof HttpError ? error.status : undefined;
      const kind = classifyFailure(status, message, platform);
      if (kind.kind === "already-published") {
        await writeRecord(item, platform, { status: "succeeded" });
        notify.info("Already published", message);
      } else if (kind.kind === "in-progress") {
        notify.info("Publishing in progress", message);
      } else {
        await writeRecord(item, platform, { status: "failed", errorMessage: message });
        if (kind.kind === "session-expired") {
          notify.error("YouTube session expired", "Reconnect YouTube to continue publishing.");
          void connect("youtube").catch(() => {});
        } else notify.error("Publish failed", message);
      }
    } finally {
      if (current()) {
        active.current = false;
        setPhase(null);
      }
    }
  }, [dialog, title, description, privacy, tiktok, creator, connectionId, writeRecord, connect]);

  const close = useCallback(() => {
    if (active.current && phase) return;
    run.current++;
    active.current = false;
    setProgress(0);
    setPhase(null);
    setDialog(null);
    setSuccess(null);
    refresh();
  }, [phase, refresh]);

  return {
    online,
    dialog,
    preparingKey,
    publishingKeys,
    phase,
    progress,
    success,
    title,
    setTitle,
    description,
    setDescription,
    privacy,
    setPrivacy,
    tiktok,
    setTikTok,
    creator,
    creatorError,
    creatorBlocker: creatorBlocker(creator),
    open,
    submit,
    close,
    closeSuccess: close,
  };
}

export type PublishFlow = ReturnType<typeof usePublishFlow>;
