// Video elements that let go of their media when they leave the page. A
// removed <video> keeps its decoder, its buffered data and its last frame
// until the web view collects the element, which it may leave for long; a
// view that goes empties its videos itself.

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
