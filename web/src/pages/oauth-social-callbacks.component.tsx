import { SocialCallback } from "../auth/social-callback";

export const OAuthMetaCallback = () => <SocialCallback kind="meta" />;
export const OAuthInstagramCallback = () => <SocialCallback kind="instagram" />;
export const OAuthThreadsCallback = () => <SocialCallback kind="threads" />;
export const OAuthTikTokCallback = () => <SocialCallback kind="tiktok" />;
export const OAuthXCallback = () => <SocialCallback kind="x" />;
