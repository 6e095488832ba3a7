// Diagnostics of the media and session services, tagged "[Trovel]".

export function logWarn(text: string, detail?: unknown): void {
  if (detail === undefined) console.warn(`[Trovel] ${text}`);
  else console.warn(`[Trovel] ${text}`, detail);
}

// Failures the page expects and has told the user of already (a write
// refused while its project is being deleted): whoever refuses marks the
// error, and its diagnostics go at info rather than as errors.
const expected = new WeakSet<object>();
export function markExpected<T>(error: T): T {
  if (typeof error === "object" && error !== null) expected.add(error);
  return error;
}
export const isExpected = (error: unknown): boolean =>
  typeof error === "object" && error !== null && expected.has(error);

export function logError(text: string, error: unknown, context: Record<string, unknown> = {}): void {
  const e = error as { message?: unknown; stack?: unknown } | null;
  const message = e && typeof e.message === "string" ? e.message : String(error);
  if (isExpected(error)) {
    console.info(`[Trovel] ${text}`, { ...context, error: message });
    return;
  }
  console.error(`[Trovel] ${text}`, {
    ...context,
    error: message,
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
