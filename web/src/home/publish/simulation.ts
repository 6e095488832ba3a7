// Our force-directed layout: links pull to a rest length, every pair of
// nodes repels, velocities decay. No randomness: nodes start from the
// seeded layout, and coincident nodes are parted by a fixed rule, so the
// same graph settles the same way every time.
export interface SimNode {
  id: string;
  x: number;
  y: number;
  vx: number;
  vy: number;
  fx?: number | null;
  fy?: number | null;
  weight: number;
}

export interface SimLink {
  source: SimNode;
  target: SimNode;
}

export const LINK_DISTANCE = 200;
export const CHARGE = -560;
export const VELOCITY_DECAY = 0.35;
export const COOLDOWN_TICKS = 120;
const ALPHA_MIN = 0.001;
const ALPHA_DECAY = 1 - Math.pow(ALPHA_MIN, 1 / 300);

export class Simulation {
  nodes: SimNode[] = [];
  links: SimLink[] = [];
  alpha = 1;
  ticks = 0;
  private degree = new Map<SimNode, number>();
  private tree = new QuadTree();

  setGraph(nodes: SimNode[], links: SimLink[]): void {
    this.nodes = nodes;
    this.links = links;
    this.degree.clear();
    for (const l of links) {
      this.degree.set(l.source, (this.degree.get(l.source) ?? 0) + 1);
      this.degree.set(l.target, (this.degree.get(l.target) ?? 0) + 1);
    }
  }

  reheat(): void {
    this.alpha = 1;
    this.ticks = 0;
  }

  get running(): boolean {
    return this.ticks < COOLDOWN_TICKS && this.alpha >= ALPHA_MIN;
  }

  tick(): void {
    const alpha = this.alpha;
    const nodes = this.nodes;
    // Links: spring to the rest length, split by the ends' degrees.
    for (const l of this.links) {
      const { source: s, target: t } = l;
      let dx = t.x + t.vx - (s.x + s.vx);
      let dy = t.y + t.vy - (s.y + s.vy);
      let d = Math.hypot(dx, dy);
      if (d === 0) {
        dx = 1e-3;
        dy = 1e-3;
        d = Math.SQRT2 * 1e-3;
      }
      const ds = this.degree.get(s) ?? 1;
      const dt = this.degree.get(t) ?? 1;
      const strength = 1 / Math.min(ds, dt);
      const f = ((d - LINK_DISTANCE) / d) * alpha * strength;
      const bias = ds / (ds + dt);
      dx *= f;
      dy *= f;
      t.vx -= dx * bias;
      t.vy -= dy * bias;
      s.vx += dx * (1 - bias);
      s.vy += dy * (1 - bias);
    }
    // Repulsion between every pair, through a grid of cells: pairs in far
    // cells repel through the cell's summed charge.
    this.repel(alpha);
    for (const n of nodes) {
      if (n.fx != null) {
        n.x = n.fx;
        n.vx = 0;
      } else {
        n.vx *= 1 - VELOCITY_DECAY;
        n.x += n.vx;
      }
      if (n.fy != null) {
        n.y = n.fy;
        n.vy = 0;
      } else {
        n.vy *= 1 - VELOCITY_DECAY;
        n.y += n.vy;
      }
    }
    this.alpha += (0 - this.alpha) * ALPHA_DECAY;
    this.ticks++;
  }

  private repel(alpha: number): void {
    const nodes = this.nodes;
    const n = nodes.length;
    if (n < 2) return;
    const strength = CHARGE * alpha;
    if (n <= EXACT_LIMIT) {
      for (let i = 0; i < n; i++) {
        const a = nodes[i];
        for (let j = i + 1; j < n; j++) push(a, nodes[j], strength);
      }
      pullIn(nodes, alpha);
      return;
    }
    // Larger graphs: a quadtree; a cell that looks small from a node (side
    // over distance below 0.9) repels it through its centre of charge.
    this.tree.build(nodes);
    for (let i = 0; i < n; i++) this.tree.repel(i, strength);
    pullIn(nodes, alpha);
  }
}

const EXACT_LIMIT = 400;
const THETA2 = 0.81;
// Every pair repels, so without more a map's spread grows with its node
// count (2,000 nodes reach about ±12,000 units, far beyond what the smallest
// zoom shows). A pull towards the centre, proportional to the distance, balances
// the charges of n nodes at a disc of MAP_RADIUS: n · |CHARGE| / r equals
// pull · r there. Small maps feel next to nothing of it.
export const MAP_RADIUS = 1200;
function pullIn(nodes: SimNode[], alpha: number): void {
  const pull = (-CHARGE * alpha * nodes.length) / (MAP_RADIUS * MAP_RADIUS);
  for (const a of nodes) {
    a.vx -= a.x * pull;
    a.vy -= a.y * pull;
  }
}

// A quadtree over the nodes in flat arrays, built anew each tick. A cell is
// an empty leaf, a leaf with a list of nodes (one, or several at one point
// or at the depth limit) or an inner cell with up to four children; children
// are made after their parents, so a backward pass sums the charges.
const EMPTY = 0;
const LEAF = 1;
const INNER = 2;
const MAX_DEPTH = 24;

class QuadTree {
  private cap = 0;
  private kind = new Uint8Array(0);
  private kids = new Int32Array(0);
  private first = new Int32Array(0);
  private x0 = new Float64Array(0);
  private y0 = new Float64Array(0);
  private side = new Float64Array(0);
  private cx = new Float64Array(0);
  private cy = new Float64Array(0);
  private count = new Float64Array(0);
  private next = new Int32Array(0);
  private stack = new Int32Array(0);
  private cells = 0;
  private nodes: SimNode[] = [];

  private grow(need: number) {
    if (need <= this.cap) return;
    const cap = Math.max(need, this.cap * 2, 64);
    const copy = <T extends Uint8Array | Int32Array | Float64Array>(old: T, make: (n: number) => T, per = 1) => {
      const fresh = make(cap * per);
      fresh.set(old);
      return fresh;
    };
    this.kind = copy(this.kind, (n) => new Uint8Array(n));
    this.kids = copy(this.kids, (n) => new Int32Array(n), 4);
    this.first = copy(this.first, (n) => new Int32Array(n));
    this.x0 = copy(this.x0, (n) => new Float64Array(n));
    this.y0 = copy(this.y0, (n) => new Float64Array(n));
    this.side = copy(this.side, (n) => new Float64Array(n));
    this.cx = copy(this.cx, (n) => new Float64Array(n));
    this.cy = copy(this.cy, (n) => new Float64Array(n));
    this.count = copy(this.count, (n) => new Float64Array(n));
    this.cap = cap;
  }

  private cell(x0: number, y0: number, side: number): number {
    const c = this.cells++;
    this.grow(this.cells);
    this.kind[c] = EMPTY;
    this.kids.fill(-1, c * 4, c * 4 + 4);
    this.first[c] = -1;
    this.x0[c] = x0;
    this.y0[c] = y0;
    this.side[c] = side;
    return c;
  }

  private kid(c: number, q: number): number {
    const at = c * 4 + q;
    if (this.kids[at] < 0) {
      const half = this.side[c] / 2;
      // Made first: making a cell may grow (replace) the arrays.
      const made = this.cell(this.x0[c] + (q & 1 ? half : 0), this.y0[c] + (q & 2 ? half : 0), half);
      this.kids[at] = made;
    }
    return this.kids[at];
  }

  private quadrant(c: number, x: number, y: number): number {
    const half = this.side[c] / 2;
    return (x >= this.x0[c] + half ? 1 : 0) + (y >= this.y0[c] + half ? 2 : 0);
  }

  build(nodes: SimNode[]): void {
    this.nodes = nodes;
    this.cells = 0;
    if (this.next.length < nodes.length) this.next = new Int32Array(nodes.length);
    let minX = Infinity,
      minY = Infinity,
      maxX = -Infinity,
      maxY = -Infinity;
    for (const p of nodes) {
      if (p.x < minX) minX = p.x;
      if (p.y < minY) minY = p.y;
      if (p.x > maxX) maxX = p.x;
      if (p.y > maxY) maxY = p.y;
    }
    // A little wider than the nodes, so the largest coordinates fall inside.
    this.cell(minX, minY, Math.max(maxX - minX, maxY - minY, 1) * 1.0001);
    for (let i = 0; i < nodes.length; i++) this.insert(i);
    for (let c = this.cells - 1; c >= 0; c--) {
      let n = 0,
        x = 0,
        y = 0;
      if (this.kind[c] === LEAF) {
        for (let j = this.first[c]; j >= 0; j = this.next[j]) {
          n++;
          x += nodes[j].x;
          y += nodes[j].y;
        }
      } else if (this.kind[c] === INNER) {
        for (let q = 0; q < 4; q++) {
          const k = this.kids[c * 4 + q];
          if (k < 0 || !this.count[k]) continue;
          n += this.count[k];
          x += this.cx[k] * this.count[k];
          y += this.cy[k] * this.count[k];
        }
      }
      this.count[c] = n;
      this.cx[c] = n ? x / n : 0;
      this.cy[c] = n ? y / n : 0;
    }
  }

  private insert(i: number): void {
    const p = this.nodes[i];
    let c = 0;
    for (let depth = 0; ; depth++) {
      const kind = this.kind[c];
      if (kind === EMPTY) {
        this.kind[c] = LEAF;
        this.first[c] = i;
        this.next[i] = -1;
        return;
      }
      if (kind === LEAF) {
        const other = this.nodes[this.first[c]];
        if (depth >= MAX_DEPTH || (other.x === p.x && other.y === p.y)) {
          this.next[i] = this.first[c];
          this.first[c] = i;
          return;
        }
        // Split: the leaf's list moves down whole (its nodes share a point).
        const down = this.kid(c, this.quadrant(c, other.x, other.y));
        this.kind[down] = LEAF;
        this.first[down] = this.first[c];
        this.first[c] = -1;
        this.kind[c] = INNER;
      }
      c = this.kid(c, this.quadrant(c, p.x, p.y));
    }
  }

  // Adds the repulsion of every other node to a's velocity.
  repel(i: number, strength: number): void {
    const a = this.nodes[i];
    if (this.stack.length < this.cells) this.stack = new Int32Array(this.cells * 2);
    const stack = this.stack;
    let top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const c = stack[--top];
      if (!this.count[c]) continue;
      if (this.kind[c] === LEAF) {
        for (let j = this.first[c]; j >= 0; j = this.next[j])
          if (j !== i) pushOne(a, this.nodes[j].x, this.nodes[j].y, strength);
        continue;
      }
      const dx = this.cx[c] - a.x;
      const dy = this.cy[c] - a.y;
      const l = dx * dx + dy * dy;
      if (this.side[c] * this.side[c] < THETA2 * l) {
        const f = (strength * this.count[c]) / Math.max(l, 1);
        a.vx += dx * f;
        a.vy += dy * f;
        continue;
      }
      for (let q = 0; q < 4; q++) {
        const k = this.kids[c * 4 + q];
        if (k >= 0) stack[top++] = k;
      }
    }
  }
}

// Repels `a` from the point (bx, by); the velocity change given to `a` is
// left in `given`, which a pair's other node takes with the opposite sign.
const given = { x: 0, y: 0 };
function pushOne(a: SimNode, bx: number, by: number, strength: number): void {
  let dx = bx - a.x;
  let dy = by - a.y;
  let l = dx * dx + dy * dy;
  if (l === 0) {
    // Coincident nodes part along a fixed direction.
    dx = 1e-3;
    dy = 0;
    l = 1e-6;
  }
  const f = strength / Math.max(l, 1);
  given.x = dx * f;
  given.y = dy * f;
  a.vx += given.x;
  a.vy += given.y;
}

function push(a: SimNode, b: SimNode, strength: number): void {
  pushOne(a, b.x, b.y, strength);
  b.vx -= given.x;
  b.vy -= given.y;
}
