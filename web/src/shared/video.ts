// Video elements that let go of their media when they leave the page. A
// removed <video> keeps its decoder, its buffered data and its last frame
// until the web view collects the element, which it may leave for long; a
// view that goes empties its videos itself. Lists of videos show stills:
// one frame each, grabbed with one hidden video at a time.

// Stops the element and drops its source and everything loaded from it.
export function releaseVideo(video: HTMLVideoElement | null | undefined): void {
  if (!video) return;
  video.pause();
  video.removeAttribute("src");
  video.load();
}

// A ref for a <video>: once the element is out of the page after its view
// unmounted, its media is released. A ref detached while the element stays
// in the page (React attaching it again, as its strict mode does) keeps it.
export function releaseWhenRemoved(video: HTMLVideoElement | null): (() => void) | undefined {
  if (!video) return undefined;
  return () =>
    queueMicrotask(() => {
      if (!video.isConnected) releaseVideo(video);
    });
}

// Waits for one event of the element: fails with `timeoutText` after 8 s, or
// on the element's error with the media error's code.
function waitFor(video: HTMLVideoElement, event: string, timeoutText: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = (error: Error | null) => {
      clearTimeout(timer);
      video.removeEventListener(event, onOk);
      video.removeEventListener("error", onError);
      if (error) reject(error);
      else resolve();
    };
    const onOk = () => done(null);
    const onError = () =>
      done(new Error(`thumbnail video failed before ${event} (media error ${video.error?.code ?? "unknown"})`));
    const timer = setTimeout(() => done(new Error(timeoutText)), 8000);
    video.addEventListener(event, onOk);
    video.addEventListener("error", onError);
  });
}

// The frame `atSec` into the video at `url`, drawn on black into a canvas of
// the size `fit` gives for the video's own size. A video without a picture
// gives null; a wait that timed out or failed rejects with its text. The
// video is released before this settles. The canvas holds pixels of the
// media server, another origin than the page: it can be drawn elsewhere,
// not read back.
export async function grabVideoFrame(
  url: string,
  atSec: number,
  fit: (width: number, height: number) => { width: number; height: number },
): Promise<HTMLCanvasElement | null> {
  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  video.preload = "auto";
  try {
    video.src = url;
    if (video.readyState < 2) await waitFor(video, "loadeddata", "thumbnail video loadeddata timed out");
    const seeked = waitFor(video, "seeked", "thumbnail video seeked timed out");
    video.currentTime = atSec;
    await seeked;
    if (!video.videoWidth) return null;
    const size = fit(video.videoWidth, video.videoHeight);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, size.width, size.height);
    ctx.drawImage(video, 0, 0, size.width, size.height);
    return canvas;
  } finally {
    releaseVideo(video);
  }
}

// The stills last asked for, by address, time and size.
const STILLS_KEPT = 48;
const stills = new Map<string, Promise<HTMLCanvasElement | null>>();
let grabbing: Promise<unknown> = Promise.resolve();

// A still of the video at `url`: its frame `atSec` in, `width` by `height`
// pixels. Stills are grabbed one after another, so a list of them holds one
// hidden video at a time, and the last few dozen are kept, so a list drawn
// again (a view left and opened, a card mounted anew) grabs nothing. A
// failed grab rejects and is not kept: the next ask tries again.
export function videoStill(
  url: string,
  atSec: number,
  width: number,
  height: number,
): Promise<HTMLCanvasElement | null> {
  const key = `${atSec} ${width}x${height} ${url}`;
  const kept = stills.get(key);
  if (kept) {
    stills.delete(key);
    stills.set(key, kept);
    return kept;
  }
  const made = grabbing.then(() => grabVideoFrame(url, atSec, () => ({ width, height })));
  grabbing = made.catch(() => null);
  stills.set(key, made);
  made.catch(() => {
    if (stills.get(key) === made) stills.delete(key);
  });
  // The oldest go from the cache; a card still waiting for one draws it.
  for (const oldest of stills.keys()) {
    if (stills.size <= STILLS_KEPT) break;
    stills.delete(oldest);
  }
  return made;
}
