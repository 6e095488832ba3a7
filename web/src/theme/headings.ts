// Heading styles shared by the pages.
import type { CSSProperties } from "react";
import type { ThemeTokens } from "./tokens";

export function headingStyle(kind: "secondary" | "specific", theme: ThemeTokens): CSSProperties {
  return { fontSize: kind === "secondary" ? 24 : 17, fontWeight: 500, color: theme.text.primary, margin: 0 };
}
