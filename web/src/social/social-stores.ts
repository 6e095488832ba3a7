// The connection status the home page shows: one store for YouTube and one
// for the other platforms, refreshed together when the account session
// comes online.
import { create } from "zustand";
import type { Connection, ConnectionStatus, Platform, SocialService, YoutubeService } from "./social-service";
import { SOCIAL_PLATFORMS } from "./social-service";

type SocialPlatform = Exclude<Platform, "youtube">;

export interface PlatformConnections {
  connections: Connection[];
  connected: boolean;
  displayName: string | null;
  isChecking: boolean;
}

const empty = (): PlatformConnections => ({ connections: [], connected: false, displayName: null, isChecking: false });

function connectionsOf(list: Connection[]): Omit<PlatformConnections, "isChecking"> {
  return { connections: list, connected: list.length > 0, displayName: list[0]?.displayName ?? null };
}

export interface SocialConnectionsState {
  platforms: Record<SocialPlatform, PlatformConnections>;
  setConnections(platform: SocialPlatform, list: Connection[]): void;
  beginCheckAll(): void;
  endCheckAll(): void;
  applyAll(platforms: Partial<Record<Platform, ConnectionStatus>>): void;
  refreshStatus(platform: SocialPlatform): Promise<void>;
}

export interface YoutubeState {
  connections: Connection[];
  isConnected: boolean;
  channelTitle: string | null;
  isChecking: boolean;
  error: string | null;
  setConnections(list: Connection[]): void;
  applyStatus(status: ConnectionStatus): void;
  refreshStatus(): Promise<void>;
}

export function createSocialStores(
  services: () => { social: SocialService; youtube: YoutubeService },
  log: Pick<Console, "error"> = console,
) {
  const useSocialConnections = create<SocialConnectionsState>((set, get) => ({
    platforms: Object.fromEntries(SOCIAL_PLATFORMS.map((p) => [p, empty()])) as Record<
      SocialPlatform,
      PlatformConnections
    >,
    setConnections(platform, list) {
      set((s) => ({ platforms: { ...s.platforms, [platform]: { ...s.platforms[platform], ...connectionsOf(list) } } }));
    },
    beginCheckAll() {
      set((s) => ({
        platforms: Object.fromEntries(
          SOCIAL_PLATFORMS.map((p) => [p, { ...s.platforms[p], isChecking: true }]),
        ) as Record<SocialPlatform, PlatformConnections>,
      }));
    },
    endCheckAll() {
      set((s) => ({
        platforms: Object.fromEntries(
          SOCIAL_PLATFORMS.map((p) => [p, { ...s.platforms[p], isChecking: false }]),
        ) as Record<SocialPlatform, PlatformConnections>,
      }));
    },
    applyAll(platforms) {
      for (const p of SOCIAL_PLATFORMS) {
        const status = platforms[p];
        if (status) get().setConnections(p, status.connections ?? []);
      }
    },
    async refreshStatus(platform) {
      set((s) => ({ platforms: { ...s.platforms, [platform]: { ...s.platforms[platform], isChecking: true } } }));
      try {
        const status = await services().social.checkConnection(platform);
        get().setConnections(platform, status.connections ?? []);
      } catch (error) {
        log.error(`[Social Auth] refreshStatus(${platform}) failed`, error);
      } finally {
        set((s) => ({ platforms: { ...s.platforms, [platform]: { ...s.platforms[platform], isChecking: false } } }));
      }
    },
  }));

  const useYoutubeStore = create<YoutubeState>((set) => ({
    connections: [],
    isConnected: false,
    channelTitle: null,
    isChecking: false,
    error: null,
    setConnections(list) {
      set({ connections: list, isConnected: list.length > 0 });
    },
    applyStatus(status) {
      const list = status.connections ?? [];
      set({
        connections: list,
        isConnected: !!status.connected || list.length > 0,
        channelTitle: status.channelTitle ?? list[0]?.displayName ?? null,
      });
    },
    async refreshStatus() {
      set({ isChecking: true, error: null });
      try {
        const status = await services().youtube.checkYoutubeConnection();
        const list = status.connections ?? [];
        set({
          connections: list,
          isConnected: !!status.connected,
          channelTitle: status.channelTitle ?? list[0]?.displayName ?? null,
        });
      } catch (error) {
        log.error("[YouTube Auth] useYoutubeStore.refreshStatus: failed", error);
        set({ error: error instanceof Error && error.message ? error.message : "Failed to check YouTube connection" });
      } finally {
        set({ isChecking: false });
      }
    },
  }));

  // Every platform's status in one call; answers the Meta targets.
  async function refreshAllIntegrations(): Promise<unknown> {
    useYoutubeStore.setState({ isChecking: true });
    useSocialConnections.getState().beginCheckAll();
    try {
      const all = await services().social.checkAllConnections();
      const platforms = all.platforms ?? {};
      if (platforms.youtube) useYoutubeStore.getState().applyStatus(platforms.youtube);
      useSocialConnections.getState().applyAll(platforms);
      return all.metaTargets ?? null;
    } catch (error) {
      log.error("[Integrations] refreshAllIntegrations failed", error);
      return null;
    } finally {
      useYoutubeStore.setState({ isChecking: false });
      useSocialConnections.getState().endCheckAll();
    }
  }

  return { useSocialConnections, useYoutubeStore, refreshAllIntegrations };
}
