// Holds the page's calls of one host command until released, so a test can
// look at a screen that shows only while that command runs (the processing
// view at the transcription's start, the render's progress before its file
// is finished). Only one hold at a time; releasing sends the held calls on.
//
//   await holdCommand(app, "start_prepare_transcription_audio");
//   …click, wait for `${HELD}`, look…
//   await releaseHeld(app);
import type { Session } from "./desktop";

// A page condition: at least one call is being held.
export const HELD = "window.__hxHeld.length > 0";

export const holdCommand = (app: Session, command: string) =>
  app.execute(
    `const real = (window.__hxFetch = window.fetch.bind(window));
     const held = (window.__hxHeld = []);
     window.fetch = (url, init) =>
       String(url).endsWith("/" + arguments[0])
         ? new Promise((resolve, reject) => held.push(() => real(url, init).then(resolve, reject)))
         : real(url, init);`,
    command,
  );

export const releaseHeld = (app: Session) =>
  app.execute(`window.fetch = window.__hxFetch; for (const go of window.__hxHeld.splice(0)) go();`);
