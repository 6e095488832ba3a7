// The home page's owners tab.
export { default } from "../owners/OwnersTab";
export type { OwnersTabProps, BackLink } from "../owners/OwnersTab";
