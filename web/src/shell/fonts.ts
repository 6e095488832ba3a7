// Faces asked of the document's font loader before the first render, so the
// first captions draw in their own fonts.
export const PRELOAD_FACES = [
  "400 48px Anton",
  "900 48px 'Barlow Condensed'",
  "700 48px 'Dancing Script'",
  "600 48px Inter",
  "800 48px Inter",
  "italic 900 48px Montserrat",
  "800 48px Outfit",
  "900 48px Outfit",
  "900 48px Poppins",
  "700 48px Rajdhani",
];
export const PRELOAD_SAMPLE = "Zażółć gęślą jaźń Make every moment count";

// Settles once every face has loaded or any has failed; never rejects.
export async function preloadFonts(fonts: FontFaceSet | undefined = globalThis.document?.fonts): Promise<void> {
  if (!fonts) return;
  try {
    await Promise.all(PRELOAD_FACES.map((face) => fonts.load(face, PRELOAD_SAMPLE)));
  } catch {
    // A missing face does not hold the first render.
  }
}
