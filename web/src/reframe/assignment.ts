// Maximum-total-score one-to-one assignment (Hungarian method on a padded
// square matrix). Pairs scored -Infinity are never assigned.

export function maxScoreAssignment(scores: number[][]): [number, number][] {
  const rows = scores.length;
  const cols = rows ? scores[0].length : 0;
  if (!rows || !cols) return [];
  const n = Math.max(rows, cols);
  let top = 0;
  for (const r of scores) for (const v of r) if (Number.isFinite(v)) top = Math.max(top, v);
  const BIG = top + 1e6;
  // Cost to minimise: invalid pairs cost more than any valid pair.
  const cost = (i: number, j: number): number => {
    if (i >= rows || j >= cols) return BIG;
    const v = scores[i][j];
    return Number.isFinite(v) ? top - v : BIG * 2;
  };
  const u = new Array<number>(n + 1).fill(0);
  const v = new Array<number>(n + 1).fill(0);
  const p = new Array<number>(n + 1).fill(0);
  const way = new Array<number>(n + 1).fill(0);
  for (let i = 1; i <= n; i++) {
    p[0] = i;
    let j0 = 0;
    const minv = new Array<number>(n + 1).fill(Infinity);
    const used = new Array<boolean>(n + 1).fill(false);
    do {
      used[j0] = true;
      const i0 = p[j0];
      let delta = Infinity;
      let j1 = 0;
      for (let j = 1; j <= n; j++) {
        if (used[j]) continue;
        const cur = cost(i0 - 1, j - 1) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (let j = 0; j <= n; j++) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else minv[j] -= delta;
      }
      j0 = j1;
    } while (p[j0] !== 0);
    do {
      const j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0);
  }
  const out: [number, number][] = [];
  for (let j = 1; j <= n; j++) {
    const i = p[j] - 1;
    if (i < rows && j - 1 < cols && Number.isFinite(scores[i][j - 1])) out.push([i, j - 1]);
  }
  return out.sort((a, b) => a[0] - b[0]);
}
