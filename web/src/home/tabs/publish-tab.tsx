// Shows the loading screen until this tab's body is in place.
import { LoadingScreen } from "../../theme/screens";

export default function PublishTab() {
  return <LoadingScreen />;
}
