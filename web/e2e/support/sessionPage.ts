// Shared by the clip session's page tests: the ffmpeg-made source, and for
// the real program the page's host calls and waits that outlast a reload.
import type { Desktop, Session } from "./desktop";
import { makeTestVideo } from "./media";

// The length and picture size of makeSourceVideo's video.
export const SOURCE_VIDEO = { duration: 120, width: 320, height: 180 } as const;

// Two minutes of moving shapes with a warbling tone, a key frame every 2 s.
export function makeSourceVideo(file: string) {
  makeTestVideo(file, {
    width: SOURCE_VIDEO.width,
    height: SOURCE_VIDEO.height,
    rate: 25,
    seconds: SOURCE_VIDEO.duration,
    keyframeSeconds: 2,
    audio: { frequency: 220, beepFactor: 3, sampleRate: 44100, bitrate: "64k" },
  });
}

// A host command called from the page, as the page calls it.
export function shellInvoke<T>(app: Session, command: string, args: unknown): Promise<T> {
  return app
    .executeAsync<string>(
      // Answers travel as JSON text: the driver hands back plain values only.
      `const done = arguments[arguments.length - 1];
       window.__HALVEX_SHELL__.invoke(arguments[0], arguments[1]).then(
         (value) => done(JSON.stringify({ ok: true, value: value === undefined ? null : value })),
         (error) => done(JSON.stringify({ ok: false, error: String((error && error.message) || error) })));`,
      command,
      args,
    )
    .then((text) => {
      const r = JSON.parse(text) as { ok: boolean; value?: T; error?: string };
      if (!r.ok) throw new Error(`${command}: ${r.error}`);
      return r.value as T;
    });
}

// Waits for the page to show `predicate`, in slices shorter than the
// driver's script time-out; a wait cut short by the page loading anew is
// tried again until the deadline. On failure the page's text and the
// program's last output are printed.
export async function untilShown(app: Session, desktop: Desktop, predicate: string, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await app.waitInPage(predicate, Math.min(20_000, Math.max(1000, deadline - Date.now())));
    } catch (error) {
      const retry = /never showed|Could not parse script result|no such window|JavaScript/i.test(String(error));
      if (Date.now() > deadline || !retry) {
        const text = await app.execute<string>("return document.body.innerText").catch(() => "");
        console.warn(`[page text]\n${text}\n[program output]\n${desktop.output.text.slice(-6000)}`);
        throw error;
      }
    }
  }
}
