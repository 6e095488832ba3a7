// Diagnostics of the media and session services, tagged "[Trovel]".

export function logWarn(text: string, detail?: unknown): void {
  if (detail === undefined) console.warn(`[Trovel] ${text}`);
  else console.warn(`[Trovel] ${text}`, detail);
}

export function logError(text: string, error: unknown, context: Record<string, unknown> = {}): void {
  const e = error as { message?: unknown; stack?: unknown } | null;
  console.error(`[Trovel] ${text}`, {
    ...context,
    error: e && typeof e.message === "string" ? e.message : String(error),
    stack: e && typeof e.stack === "string" ? e.stack : undefined,
  });
}

// Starts a clock; the returned function gives the milliseconds since.
export function startTimer(): () => number {
  const start = performance.now();
  return () => performance.now() - start;
}

export function measure<T>(_label: string, fn: () => T, _describe?: (value: T) => string): T {
  return fn();
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function formatBytesOf(done?: number, total?: number): string | undefined {
  if (done === undefined) return undefined;
  return total !== undefined && total > 0 ? `${formatBytes(done)} / ${formatBytes(total)}` : formatBytes(done);
}
