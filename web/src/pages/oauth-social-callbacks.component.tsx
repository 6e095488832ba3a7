import { PendingPage } from "./pending-page";

export const OAuthMetaCallback = () => <PendingPage />;
export const OAuthInstagramCallback = () => <PendingPage />;
export const OAuthThreadsCallback = () => <PendingPage />;
export const OAuthTikTokCallback = () => <PendingPage />;
export const OAuthXCallback = () => <PendingPage />;
