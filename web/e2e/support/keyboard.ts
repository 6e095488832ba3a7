// The keyboard tests' reading of the focus, and Tab pressed until the focus
// lands where a step wants it; shared by the Chromium run of the main job
// and the real program's, with the source both choose.
import { makeTestVideo } from "./media";

// The keyboard runs' source: 40 s, small and at a low rate, so the render
// of a clip is quick.
export function makeKeyboardVideo(file: string) {
  makeTestVideo(file, {
    width: 320,
    height: 180,
    rate: 10,
    seconds: 40,
    keyframeSeconds: 2,
    audio: { frequency: 220, beepFactor: 3, sampleRate: 44100, bitrate: "64k" },
  });
}

// What has the keyboard's focus: its tag and role, its accessible name
// (label, else text), the clip card it sits in, whether it is in the
// settings drawer, and its aria-selected.
export interface Focused {
  tag: string;
  role: string | null;
  name: string;
  clip: string | null;
  inDrawer: boolean;
  selected: string | null;
}

// A page expression whose value is the page's `Focused`.
export const FOCUSED = `(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return { tag: "body", role: null, name: "", clip: null, inDrawer: false, selected: null };
  const label = e.getAttribute("aria-label") ?? (e.labels && e.labels[0] ? e.labels[0].textContent : "") ?? "";
  return {
    tag: e.tagName.toLowerCase(),
    role: e.getAttribute("role"),
    name: (label || e.textContent || "").replace(/\\s+/g, " ").trim().slice(0, 80),
    clip: e.closest("[data-clip-index]")?.getAttribute("data-clip-index") ?? null,
    inDrawer: !!e.closest("#trovel-settings-drawer"),
    selected: e.getAttribute("aria-selected"),
  };
})()`;

// Presses Tab (with `shift`, Shift+Tab) through `press` until `read` finds
// the focus on what `wanted` accepts; fails, naming what it went through,
// when that is not reached within `max` presses.
export async function tabUntil(
  press: (shift: boolean) => Promise<unknown>,
  read: () => Promise<Focused>,
  what: string,
  wanted: (f: Focused) => boolean,
  shift = false,
  max = 80,
): Promise<Focused> {
  const seen: string[] = [];
  for (let i = 0; i < max; i++) {
    await press(shift);
    const f = await read();
    if (wanted(f)) return f;
    seen.push(`${f.role ?? f.tag} "${f.name}"`);
  }
  throw new Error(`Tab never reached ${what}; it went through: ${seen.join(", ")}`);
}

export const named = (name: string | RegExp) => (f: Focused) =>
  typeof name === "string" ? f.name === name : name.test(f.name);
