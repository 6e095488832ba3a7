// Export file names. Every output of a render gets its own name: the format
// id is part of the stem, so two formats of one platform rendered in the same
// second never share a file, and names handed out in this page are reserved
// until their render ends. Names are made from the user's own words (the
// source file's name, the template), so every character the native name
// check refuses is replaced, and the name is kept short enough for any file
// system, with room for the render's temporary suffix.
import { formatUtcStamp } from "../widgets/text";

// The longest export name in UTF-8 bytes; file systems allow 255.
export const MAX_EXPORT_NAME_BYTES = 200;

const encoder = new TextEncoder();
const byteLength = (text: string) => encoder.encode(text).length;

// Path separators, ':' (a drive prefix elsewhere), control characters (C0,
// DEL and C1), the invisible format characters (Unicode's category Cf: the
// marks and overrides that change the direction text is shown in, so that a
// name with U+202E shows its end reversed and "clip\u202e4pm.exe" reads as
// an .mp4 ending in "exe.mp4"; zero-width spaces and joiners; the byte-order
// mark), the line and paragraph separators and ".." become "_", as the
// native name check refuses them.
export function safeNamePart(text: string): string {
  return text.replace(/[\\/:\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, "_").replace(/\.\./g, "_");
}

// The longest start of `text` within `max` UTF-8 bytes, cut between characters.
export function cutToBytes(text: string, max: number): string {
  let out = "";
  let used = 0;
  for (const ch of text) {
    const n = byteLength(ch);
    if (used + n > max) break;
    out += ch;
    used += n;
  }
  return out;
}

// `stem` + `suffix` within the limit, the stem cut as needed; a stem cut
// to end in dots loses them, so no ".." forms with the extension.
function fitName(stem: string, suffix: string): string {
  const room = MAX_EXPORT_NAME_BYTES - byteLength(suffix);
  const cut = byteLength(stem) > room ? cutToBytes(stem, room).replace(/\.+$/, "") : stem;
  return `${cut}${suffix}`;
}

export interface ExportNameInput {
  template: string;
  projectName: string;
  platform: string;
  formatId: string;
  clipIndex: number;
  date: Date;
}

const clipNumber = (index: number) => String(index + 1).padStart(2, "0");

function stemOf(input: ExportNameInput, projectName: string): string {
  const nn = clipNumber(input.clipIndex);
  let stem = (input.template ?? "")
    .replace("{name}", projectName)
    .replace("{platform}", input.platform)
    .replace("{clip}", nn);
  if (stem.trim() === "") stem = `${projectName}-clip-${nn}-${input.platform}`;
  stem = stem.replace(/\.mp4$/i, "");
  if (!stem.split(/[-_\s]+/).includes(input.formatId) && !stem.endsWith(input.formatId))
    stem = `${stem}-${input.formatId}`;
  stem = `${stem}-${formatUtcStamp(input.date)}`;
  return safeNamePart(stem);
}

export function exportFileName(input: ExportNameInput): string {
  let stem = stemOf(input, input.projectName);
  const over = byteLength(stem) + byteLength(".mp4") - MAX_EXPORT_NAME_BYTES;
  // The source's name gives way first, so the clip, format and time stay.
  if (over > 0) stem = stemOf(input, cutToBytes(input.projectName, Math.max(0, byteLength(input.projectName) - over)));
  return fitName(stem, ".mp4");
}

// Names in use by renders of this page. A second claim of a name in use gets
// a numbered variant instead of the same file.
export class ExportNameReservations {
  private readonly taken = new Set<string>();

  reserve(name: string): string {
    let candidate = name;
    for (let n = 2; this.taken.has(candidate); n++) candidate = fitName(name.replace(/\.mp4$/i, ""), `-${n}.mp4`);
    this.taken.add(candidate);
    return candidate;
  }

  release(name: string): void {
    this.taken.delete(name);
  }
}
