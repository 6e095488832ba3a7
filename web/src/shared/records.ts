// Whether a value read from storage or a command is a plain record (an
// object that is not an array or null).
export const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
