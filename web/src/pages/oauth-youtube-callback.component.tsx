import { SocialCallback } from "../auth/social-callback";

export default function OAuthYoutubeCallback() {
  return <SocialCallback kind="youtube" />;
}
