// The integrations tab: connects, lists and disconnects the user's social
// accounts through the account server.
import { Box, Button, Chip, CircularProgress, Typography } from "@mui/material";
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { isOnlineSession, useAuthStore } from "../../account/auth-store";
import { setReturnPath } from "../../auth/return-path";
import type { Connection, Platform } from "../../social/social-service";
import { refreshAllIntegrations, socialServices, useSocialConnections, useYoutubeStore } from "../../social/social";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { PlatformLogo } from "../owners/PlatformLogo";
import { TabTitle } from "../widgets";

export const INTEGRATIONS_RETURN_PATH = "/trovel?tab=integrations";

interface Card {
  platform: Platform;
  name: string;
  logo: string;
  subtitle?: string;
  connectKey: string;
  comingSoon: boolean;
}

export const CARDS: Card[] = [
  {
    platform: "youtube",
    name: "YouTube",
    logo: "youtube",
    subtitle: "Each Google account or Brand Account is a separate connection.",
    connectKey: "youtube",
    comingSoon: false,
  },
  {
    platform: "tiktok",
    name: "TikTok",
    logo: "tiktok",
    subtitle: "Connect a TikTok account to publish clips directly from exports.",
    connectKey: "tiktok",
    comingSoon: false,
  },
  {
    platform: "facebook",
    name: "Facebook",
    logo: "facebook",
    subtitle: "Each Meta OAuth flow can add one Facebook Page.",
    connectKey: "meta",
    comingSoon: true,
  },
  {
    platform: "instagram",
    name: "Instagram",
    logo: "instagram",
    subtitle: "Instagram Business or Creator accounts via Instagram Login.",
    connectKey: "instagram",
    comingSoon: true,
  },
  {
    platform: "threads",
    name: "Threads",
    logo: "threads",
    subtitle: "Connect a Threads account to publish vertical clips directly from exports.",
    connectKey: "threads",
    comingSoon: true,
  },
  { platform: "x", name: "X", logo: "twitter", connectKey: "x", comingSoon: true },
];

const message = (error: unknown) => (error instanceof Error && error.message ? error.message : "Please try again.");

export default function IntegrationsTab() {
  const { theme } = useTheme();
  const navigate = useNavigate();
  const state = useAuthStore((s) => s);
  const online = isOnlineSession(state);

  if (!state.hasTriedInit || state.isLoading)
    return (
      <Box
        sx={{
          minHeight: 260,
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          justifyContent: "center",
          gap: 1,
        }}
      >
        <CircularProgress size={24} />
        <Typography>Checking account…</Typography>
      </Box>
    );
  if (!online) {
    const signedIn = !!state.user && state.isAuthenticated;
    return (
      <Box>
        <TabTitle>Integrations</TabTitle>
        <Box sx={{ border: `1px dashed ${theme.border.primary}`, borderRadius: 2, p: 4, mt: 2, textAlign: "center" }}>
          <Typography sx={{ fontWeight: 600 }}>
            {signedIn ? "Integrations are unavailable offline" : "Log in to use integrations"}
          </Typography>
          <Typography sx={{ color: theme.text.muted, mb: signedIn ? 0 : 2 }}>
            Local projects, editing and export to disk remain available without an account.
          </Typography>
          {!signedIn && (
            <Button
              variant="contained"
              onClick={() => {
                setReturnPath(location.pathname + location.search + location.hash);
                navigate("/auth");
              }}
            >
              Log in
            </Button>
          )}
        </Box>
      </Box>
    );
  }
  return <IntegrationsPanel />;
}

function IntegrationsPanel() {
  const { theme } = useTheme();
  const youtube = useYoutubeStore((s) => s);
  const platforms = useSocialConnections((s) => s.platforms);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [disconnecting, setDisconnecting] = useState<string | null>(null);

  useEffect(() => {
    void refreshAllIntegrations();
  }, []);

  const connect = async (card: Card) => {
    if (card.comingSoon) return;
    setConnecting(card.platform);
    try {
      if (card.platform === "youtube")
        await socialServices().youtube.redirectToYoutubeConnect(INTEGRATIONS_RETURN_PATH);
      else await socialServices().social.redirectToConnect(card.connectKey as Platform, INTEGRATIONS_RETURN_PATH);
    } catch {
      if (card.platform === "youtube") notify.error("Could not open YouTube", "Please try again.");
      else notify.error("Could not start connection", "Please try again.");
    } finally {
      setConnecting(null);
    }
  };

  const disconnect = async (card: Card, connection: Connection) => {
    const id = String(connection.id ?? connection.connectionId ?? "");
    setDisconnecting(id);
    try {
      if (card.platform === "youtube") {
        await socialServices().youtube.disconnectYoutube(id);
        await useYoutubeStore.getState().refreshStatus();
        notify.success("YouTube disconnected");
      } else {
        await socialServices().social.disconnect(card.platform, id);
        await refreshAllIntegrations();
        notify.success("Disconnected");
      }
    } catch (error) {
      notify.error(
        card.platform === "youtube" ? "Could not disconnect YouTube" : "Could not disconnect",
        message(error),
      );
    } finally {
      setDisconnecting(null);
    }
  };

  return (
    <Box>
      <TabTitle>Integrations</TabTitle>
      <Typography sx={{ color: theme.text.muted, mb: 2 }}>
        Connect multiple accounts per platform. Publishing lets you choose which linked account to use.
      </Typography>
      <Box sx={{ display: "grid", gap: 1.5 }}>
        {CARDS.map((card) => {
          const status =
            card.platform === "youtube"
              ? { connections: youtube.connections, isChecking: youtube.isChecking }
              : platforms[card.platform as Exclude<Platform, "youtube">];
          const connections = status?.connections ?? [];
          return (
            <Box
              key={card.platform}
              data-testid={`integration-${card.platform}`}
              sx={{
                border: `1px solid ${theme.border.primary}`,
                borderRadius: 2,
                p: 2,
                opacity: card.comingSoon ? 0.5 : 1,
                filter: card.comingSoon ? "grayscale(1)" : "none",
              }}
            >
              <Box sx={{ display: "flex", alignItems: "center", gap: 1.5 }}>
                <PlatformLogo platform={card.logo} size={20} />
                <Box sx={{ flex: 1 }}>
                  <Typography sx={{ fontWeight: 600 }}>{card.name}</Typography>
                  {card.subtitle && (
                    <Typography sx={{ color: theme.text.muted, fontSize: 13 }}>{card.subtitle}</Typography>
                  )}
                </Box>
                {card.comingSoon && <Chip size="small" label="Coming soon" />}
                <Button
                  variant="outlined"
                  size="small"
                  disabled={card.comingSoon}
                  loading={connecting === card.platform}
                  onClick={() => void connect(card)}
                >
                  Add account
                </Button>
              </Box>
              {card.comingSoon && connections.length === 0 ? null : status?.isChecking ? (
                <Typography sx={{ mt: 1, fontSize: 13, color: theme.text.muted }}>
                  Checking connected accounts…
                </Typography>
              ) : connections.length === 0 ? (
                <Typography sx={{ mt: 1, fontSize: 13, color: theme.text.muted }}>
                  No accounts connected yet.
                </Typography>
              ) : (
                connections.map((c) => {
                  const id = String(c.id ?? c.connectionId ?? "");
                  const second = (c.googleEmail as string | undefined) || (c.externalAccountId as string | undefined);
                  return (
                    <Box
                      key={id}
                      data-testid="connection-row"
                      sx={{ display: "flex", alignItems: "center", gap: 1.5, mt: 1.5, filter: "none" }}
                    >
                      <Box sx={{ flex: 1 }}>
                        <Typography>
                          {c.displayName || (c.externalAccountId as string | undefined) || "Connected account"}
                        </Typography>
                        {second && <Typography sx={{ fontSize: 12, color: theme.text.muted }}>{second}</Typography>}
                      </Box>
                      <Chip size="small" color="success" label="Active" />
                      <Button
                        size="small"
                        color="error"
                        variant="outlined"
                        loading={disconnecting === id}
                        onClick={() => void disconnect(card, c)}
                      >
                        Disconnect
                      </Button>
                    </Box>
                  );
                })
              )}
            </Box>
          );
        })}
      </Box>
    </Box>
  );
}
