// The home page's publish tab.
export { default } from "../publish/PublishTab";
