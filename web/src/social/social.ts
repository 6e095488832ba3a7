// The page's social publishing client and connection stores, over the
// page's account session.
import { account } from "../account/auth-store";
import { openExternal } from "../host/shell-services";
import { createSocialService } from "./social-service";
import { createSocialStores } from "./social-stores";

let services: ReturnType<typeof createSocialService> | null = null;

export function socialServices(): ReturnType<typeof createSocialService> {
  return (services ??= createSocialService({
    client: account().client,
    openExternal,
    newNonce: () => account().nonces.create(),
  }));
}

export const { useSocialConnections, useYoutubeStore, refreshAllIntegrations } = createSocialStores(socialServices);
