// Export file names. Every output of a render gets its own name: the format
// id is part of the stem, so two formats of one platform rendered in the same
// second never share a file, and names handed out in this page are reserved
// until their render ends.
import { formatUtcStamp } from "../widgets/text";

export interface ExportNameInput {
  template: string;
  projectName: string;
  platform: string;
  formatId: string;
  clipIndex: number;
  date: Date;
}

const clipNumber = (index: number) => String(index + 1).padStart(2, "0");

export function exportFileName(input: ExportNameInput): string {
  const nn = clipNumber(input.clipIndex);
  let stem = (input.template ?? "")
    .replace("{name}", input.projectName)
    .replace("{platform}", input.platform)
    .replace("{clip}", nn);
  if (stem.trim() === "") stem = `${input.projectName}-clip-${nn}-${input.platform}`;
  stem = stem.replace(/\.mp4$/i, "");
  if (!stem.split(/[-_\s]+/).includes(input.formatId) && !stem.endsWith(input.formatId))
    stem = `${stem}-${input.formatId}`;
  stem = `${stem}-${formatUtcStamp(input.date)}`;
  stem = stem.replace(/[\\/]/g, "_").replace(/\.\./g, "_");
  return `${stem}.mp4`;
}

// Names in use by renders of this page. A second claim of a name in use gets
// a numbered variant instead of the same file.
export class ExportNameReservations {
  private readonly taken = new Set<string>();

  reserve(name: string): string {
    let candidate = name;
    for (let n = 2; this.taken.has(candidate); n++) candidate = name.replace(/\.mp4$/i, "") + `-${n}.mp4`;
    this.taken.add(candidate);
    return candidate;
  }

  release(name: string): void {
    this.taken.delete(name);
  }
}
