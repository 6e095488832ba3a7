// The home page's integrations tab.
export { default } from "../integrations/IntegrationsTab";
