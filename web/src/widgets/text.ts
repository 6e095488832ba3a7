// Time, date and transcript texts shared by the session and the home screen.

export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const DATE_FORMAT = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric" });

// "Mar 5, 2026"; a time that is no date (a missing or garbled stored
// value) gives an empty text rather than an exception in the middle of a
// screen.
export function formatDate(time: Date | number | string | null | undefined): string {
  const date = time instanceof Date ? time : new Date(time ?? Number.NaN);
  return Number.isNaN(date.getTime()) ? "" : DATE_FORMAT.format(date);
}

// The date and the time of day in the machine's own zone and locale
// ("Mar 5, 2026, 2:36 PM"); "Unknown" without a time, a garbled one as it is.
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return "Unknown";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatUtcStamp(date: Date): string {
  return `${date.getUTCFullYear()}${pad2(date.getUTCMonth() + 1)}${pad2(date.getUTCDate())}-${pad2(date.getUTCHours())}${pad2(date.getUTCMinutes())}${pad2(date.getUTCSeconds())}`;
}

function stampSeconds(stamp: string): number | null {
  const parts = stamp.split(":");
  if (parts.length < 2 || parts.length > 3 || parts.some((p) => !/^\d+$/.test(p))) return null;
  const n = parts.map(Number);
  return n.length === 2 ? n[0] * 60 + n[1] : n[0] * 3600 + n[1] * 60 + n[2];
}

export function transcriptParagraphs(text: string): { timestamp: string; text: string }[] {
  const out: { timestamp: string; text: string }[] = [];
  let current: { timestamp: string; text: string } | null = null;
  let prevTime: number | null = null;
  for (const raw of (text ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    const m = /^\[([^\]]*)\]\s*(.*)$/.exec(line);
    if (!m || m[2].trim() === "") continue;
    const stamp = m[1];
    const body = m[2].trim();
    const time = stampSeconds(stamp);
    if (!current || (time !== null && prevTime !== null && time - prevTime >= 4)) {
      current = { timestamp: stamp, text: body };
      out.push(current);
    } else current.text += ` ${body}`;
    if (/[.!?]$/.test(body)) current = null;
    if (time !== null) prevTime = time;
  }
  return out;
}

const NON_TEXT_INPUTS = new Set([
  "checkbox",
  "radio",
  "button",
  "submit",
  "reset",
  "range",
  "color",
  "file",
  "image",
  "hidden",
]);

// Whether keys pressed on the target belong to a field: a text input (not a
// button, box, picker or hidden input), a text area, an editable element or
// one inside an element marked editable.
export function isEditableTarget(target: unknown): boolean {
  if (typeof Element === "undefined" || !(target instanceof Element)) return false;
  const tag = target.tagName.toLowerCase();
  if (tag === "textarea") return true;
  if (tag === "input") return !NON_TEXT_INPUTS.has(((target as HTMLInputElement).type || "text").toLowerCase());
  if ((target as HTMLElement).isContentEditable) return true;
  const attr = target.getAttribute("contenteditable");
  if (attr !== null && attr !== "false") return true;
  return target.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}
