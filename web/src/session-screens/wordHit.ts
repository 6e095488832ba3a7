// The word a pointer is on, else the word whose box is nearest to it
// (squared distance to the box, 0 inside), among the `data-word-index`
// elements of a view.
export function wordIndexAt(view: ParentNode | null, target: EventTarget | null, x: number, y: number): number | null {
  const direct = target instanceof Element ? target.closest("[data-word-index]") : null;
  if (direct) return Number(direct.getAttribute("data-word-index"));
  let best: number | null = null;
  let bestDistance = Infinity;
  for (const el of view?.querySelectorAll("[data-word-index]") ?? []) {
    const r = el.getBoundingClientRect();
    const dx = Math.max(r.left - x, 0, x - r.right);
    const dy = Math.max(r.top - y, 0, y - r.bottom);
    const d = dx * dx + dy * dy;
    if (d < bestDistance) {
      bestDistance = d;
      best = Number(el.getAttribute("data-word-index"));
    }
  }
  return best;
}
