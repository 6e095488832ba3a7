// The owners of the workspace and their channels, through the native owner
// commands. Every view that uses owners holds its own copy; they stay in
// step through the page's owners notice.
import { useCallback, useEffect, useMemo, useState } from "react";
import { invoke } from "../../host/host";
import { useSocialConnections, useYoutubeStore } from "../../social/social";
import { emitOwnersChanged, subscribeOwnersChanged } from "../change-notices";
import { availableChannels, type AvailableChannel, type Owner, type StoredChannel } from "./channels";

export const ownerCommands = {
  list: () => invoke<Owner[]>("trovel_owners_list"),
  async saveOwner(owner: Partial<Owner>): Promise<Owner> {
    const saved = await invoke<Owner>("trovel_owner_upsert", { owner });
    emitOwnersChanged();
    return saved;
  },
  async removeOwner(ownerId: string): Promise<void> {
    await invoke("trovel_owner_delete", { ownerId });
    emitOwnersChanged();
  },
  async assignProjectOwner(projectId: string, ownerId: string | null): Promise<void> {
    await invoke("trovel_project_set_owner", { projectId, ownerId });
    emitOwnersChanged();
  },
  async saveOwnerChannel(channel: Partial<StoredChannel>): Promise<StoredChannel> {
    const saved = await invoke<StoredChannel>("trovel_owner_channel_upsert", { channel });
    emitOwnersChanged();
    return saved;
  },
  async removeOwnerChannel(channelId: string): Promise<void> {
    await invoke("trovel_owner_channel_delete", { channelId });
    emitOwnersChanged();
  },
  loadOwnerChannels: (ownerId: string) => invoke<StoredChannel[]>("trovel_owner_channels_list", { ownerId }),
  loadOwnerProjects: (ownerId: string) => invoke<unknown[]>("trovel_owner_projects_list", { ownerId }),
};

export function useOwners() {
  const [owners, setOwners] = useState<Owner[]>([]);
  const [loading, setLoading] = useState(true);
  const fetchOwners = useCallback(
    () =>
      ownerCommands
        .list()
        .catch((error: unknown): Owner[] => {
          console.error("owners: refresh failed", error);
          return [];
        })
        .then((list) => {
          setOwners(list);
          setLoading(false);
        }),
    [],
  );
  const reload = useCallback(
    async (spinner: boolean) => {
      if (spinner) setLoading(true);
      await fetchOwners();
    },
    [fetchOwners],
  );
  // The first load shows the spinner the state starts with; a change notice
  // loads again without it.
  useEffect(() => {
    void fetchOwners();
    return subscribeOwnersChanged(() => void fetchOwners());
  }, [fetchOwners]);
  return { owners, loading, reload, ...ownerCommands };
}

// The connected accounts as channels an owner can link.
export function useAvailableChannels(): AvailableChannel[] {
  const youtube = useYoutubeStore((s) => s.connections);
  const platforms = useSocialConnections((s) => s.platforms);
  return useMemo(
    () => availableChannels(youtube, Object.fromEntries(Object.entries(platforms).map(([k, v]) => [k, v.connections]))),
    [youtube, platforms],
  );
}

export function connectionsFor(platform: string) {
  if (platform === "youtube") return useYoutubeStore.getState().connections;
  const p = useSocialConnections.getState().platforms as Record<
    string,
    { connections: import("../../social/social-service").Connection[] }
  >;
  return p[platform]?.connections ?? [];
}
