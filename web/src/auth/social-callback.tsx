// Verifies a new social connection after the account server sent the
// browser back to the program.
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { account } from "../account/auth-store";
import type { Platform } from "../social/social-service";
import { socialServices, useSocialConnections, useYoutubeStore } from "../social/social";
import { notify } from "../theme/toasts";
import { callbackErrorText, exchangeTicketOnce, parseCallbackQuery, resolveReturnPath } from "./callbacks";
import { CallbackStatusScreen, type CallbackStatus } from "./CallbackStatusScreen";

export type CallbackKind = "youtube" | "meta" | "instagram" | "threads" | "tiktok" | "x";

export const KIND_NAMES: Record<CallbackKind, string> = {
  youtube: "YouTube",
  meta: "Meta",
  instagram: "Instagram",
  threads: "Threads",
  tiktok: "TikTok",
  x: "X",
};

const KIND_PLATFORMS: Record<Exclude<CallbackKind, "youtube">, Exclude<Platform, "youtube">[]> = {
  meta: ["facebook", "instagram"],
  instagram: ["instagram"],
  threads: ["threads"],
  tiktok: ["tiktok"],
  x: ["x"],
};

const YOUTUBE_REASONS: Record<string, string> = {
  no_refresh_token: "No YouTube refresh token is stored for this account.",
  api_check_failed: "YouTube API rejected the stored credentials.",
};

// Answers whether a Meta page still has to be chosen.
async function verify(kind: CallbackKind): Promise<boolean> {
  const { social, youtube } = socialServices();
  if (kind === "youtube") {
    const status = await youtube.checkYoutubeConnection();
    useYoutubeStore.getState().setConnections(status.connections ?? []);
    if (!status.connected) {
      const extra = status.reason ? YOUTUBE_REASONS[status.reason] : undefined;
      throw new Error(`YouTube connection verification failed${extra ? `: ${extra}` : ""}`);
    }
    return false;
  }
  if (kind === "meta") {
    const targets = await social.getMetaTargets();
    if (targets?.selectionRequired) return true;
  }
  let anyConnected = false;
  for (const platform of KIND_PLATFORMS[kind]) {
    const status = await social.checkConnection(platform);
    const list = status.connections ?? [];
    useSocialConnections.getState().setConnections(platform, list);
    if (list.length > 0 || status.connected) anyConnected = true;
  }
  if (!anyConnected) throw new Error(`${KIND_NAMES[kind]} connection verification failed`);
  return false;
}

export function SocialCallback({ kind }: { kind: CallbackKind }) {
  const navigate = useNavigate();
  const { search } = useLocation();
  const [status, setStatus] = useState<CallbackStatus>("connecting");
  const [error, setError] = useState<string | null>(null);
  const ran = useRef(false);
  const name = KIND_NAMES[kind];

  useEffect(() => {
    if (ran.current) return;
    ran.current = true;
    const query = parseCallbackQuery(search);
    const timers: ReturnType<typeof setTimeout>[] = [];
    (async () => {
      if (query.error) throw new Error(query.error);
      setStatus("connecting");
      if (query.ticket) await exchangeTicketOnce(query.ticket, query.nonce, account(), () => setStatus("verifying"));
      setStatus("verifying");
      const chooseMeta = await verify(kind);
      setStatus("success");
      const message =
        kind === "youtube"
          ? "YouTube channel connected successfully!"
          : chooseMeta
            ? "Choose your Facebook Page to finish connecting Meta."
            : `${name} connected successfully!`;
      notify.success("Success", message);
      timers.push(setTimeout(() => navigate(resolveReturnPath(query.returnPath, search), { replace: true }), 1500));
    })().catch((e: unknown) => {
      const text = callbackErrorText(e, `Failed to connect ${name}`);
      setStatus("error");
      setError(text);
      notify.error("Connection Failed", text, { duration: 5000 });
      timers.push(setTimeout(() => navigate(`/trovel?error=${kind}_connection_failed`, { replace: true }), 3000));
    });
  }, [kind, name, navigate, search]);

  return <CallbackStatusScreen status={status} error={error} name={name} />;
}
