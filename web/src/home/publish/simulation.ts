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
    if (n <= 400) {
      for (let i = 0; i < n; i++) {
        const a = nodes[i];
        for (let j = i + 1; j < n; j++) push(a, nodes[j], strength);
      }
      return;
    }
    // Larger graphs: nodes in a coarse grid; neighbours exactly, the rest by
    // cell centres of charge.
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
    const side = Math.max(1, Math.ceil(Math.sqrt(n / 4)));
    const w = (maxX - minX) / side || 1;
    const h = (maxY - minY) / side || 1;
    const cells: { members: SimNode[]; x: number; y: number }[] = Array.from({ length: side * side }, () => ({
      members: [],
      x: 0,
      y: 0,
    }));
    const cellOf = (p: SimNode) => {
      const cx = Math.min(side - 1, Math.floor((p.x - minX) / w));
      const cy = Math.min(side - 1, Math.floor((p.y - minY) / h));
      return cy * side + cx;
    };
    const home = new Array<number>(n);
    for (let i = 0; i < n; i++) {
      const c = cellOf(nodes[i]);
      home[i] = c;
      const cell = cells[c];
      cell.members.push(nodes[i]);
      cell.x += nodes[i].x;
      cell.y += nodes[i].y;
    }
    for (const cell of cells)
      if (cell.members.length) {
        cell.x /= cell.members.length;
        cell.y /= cell.members.length;
      }
    for (let i = 0; i < n; i++) {
      const a = nodes[i];
      const c = home[i];
      const ax = c % side;
      const ay = Math.floor(c / side);
      for (let k = 0; k < cells.length; k++) {
        const cell = cells[k];
        if (!cell.members.length) continue;
        const kx = k % side;
        const ky = Math.floor(k / side);
        if (Math.abs(kx - ax) <= 1 && Math.abs(ky - ay) <= 1) {
          for (const b of cell.members) if (b !== a) pushOne(a, b.x, b.y, strength);
        } else {
          pushOne(a, cell.x, cell.y, strength * cell.members.length);
        }
      }
    }
  }
}

// Repels `a` from the point (bx, by); answers the velocity change given to
// `a`, which a pair's other node takes with the opposite sign.
function pushOne(a: SimNode, bx: number, by: number, strength: number): [number, number] {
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
  a.vx += dx * f;
  a.vy += dy * f;
  return [dx * f, dy * f];
}

function push(a: SimNode, b: SimNode, strength: number): void {
  const [ux, uy] = pushOne(a, b.x, b.y, strength);
  b.vx -= ux;
  b.vy -= uy;
}
