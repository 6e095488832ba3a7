// Timing report of one analysis run: phases with their accumulated
// milliseconds, meta entries and the native side's metrics.
export class AnalysisBenchmark {
  private readonly startedAt: number;
  private phase: string | null = null;
  private phaseStart = 0;
  private readonly phases = new Map<string, number>();
  private readonly meta = new Map<string, unknown>();
  private nativeMetrics: Record<string, unknown> | null = null;

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly clock: () => Date = () => new Date(),
  ) {
    this.startedAt = now();
  }

  setMeta(key: string, value: unknown): void {
    this.meta.set(key, value);
  }

  setNativeMetrics(record: Record<string, unknown>): void {
    this.nativeMetrics = record;
  }

  addPhase(name: string, ms: number): void {
    this.phases.set(name, (this.phases.get(name) ?? 0) + ms);
  }

  enterPhase(name: string): void {
    if (name === this.phase) return;
    this.closePhase();
    this.phase = name;
    this.phaseStart = this.now();
  }

  private closePhase(): void {
    if (this.phase !== null) this.addPhase(this.phase, this.now() - this.phaseStart);
    this.phase = null;
  }

  finish(): void {
    this.closePhase();
  }

  get totalMs(): number {
    return Math.round(this.now() - this.startedAt);
  }

  toTxt(): string {
    this.finish();
    const lines = ["Face & Action Benchmark", `generatedAt: ${this.clock().toISOString()}`, `totalMs: ${this.totalMs}`];
    for (const [k, v] of this.meta) lines.push(`${k}: ${v}`);
    lines.push("", "phasesMs:");
    for (const name of [...this.phases.keys()].sort()) lines.push(`  ${name}: ${Math.round(this.phases.get(name)!)}`);
    if (this.nativeMetrics) {
      lines.push("", "nativeMetrics:");
      for (const k of Object.keys(this.nativeMetrics).sort()) lines.push(`  ${k}: ${this.nativeMetrics[k]}`);
    }
    return lines.join("\n") + "\n";
  }
}
