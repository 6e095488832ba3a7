// One-time nonces of the sign-ins and connections this page started. A
// ticket that comes back through a deep link is exchanged only with a nonce
// that this page made and has not used yet, so a crafted link cannot sign
// the user into somebody else's account. Pending nonces outlive a crash
// reload in session storage; each is good for one hour.

const STORAGE_KEY = "halvex-sign-in-nonces";
const LIFETIME_MS = 60 * 60 * 1000;

interface Pending {
  nonce: string;
  createdAt: number;
}

export interface SignInNonces {
  create(): string;
  // Takes the nonce when this page made it and it is still unused.
  consume(nonce: string | null | undefined): boolean;
}

function randomNonce(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function createSignInNonces(
  storage: Pick<Storage, "getItem" | "setItem"> | undefined = globalThis.sessionStorage,
  now: () => number = Date.now,
): SignInNonces {
  let memory: Pending[] = [];

  function load(): Pending[] {
    if (!storage) return memory;
    try {
      const value: unknown = JSON.parse(storage.getItem(STORAGE_KEY) ?? "[]");
      if (!Array.isArray(value)) return [];
      return value.filter((p): p is Pending => !!p && typeof p.nonce === "string" && typeof p.createdAt === "number");
    } catch {
      return [];
    }
  }

  function save(list: Pending[]) {
    memory = list;
    try {
      storage?.setItem(STORAGE_KEY, JSON.stringify(list));
    } catch {
      // Memory keeps them for this page.
    }
  }

  function fresh(list: Pending[]): Pending[] {
    const t = now();
    return list.filter((p) => t - p.createdAt < LIFETIME_MS);
  }

  return {
    create() {
      const nonce = randomNonce();
      save([...fresh(load()), { nonce, createdAt: now() }].slice(-8));
      return nonce;
    },
    consume(nonce) {
      if (!nonce) return false;
      const list = fresh(load());
      const index = list.findIndex((p) => p.nonce === nonce);
      if (index < 0) {
        save(list);
        return false;
      }
      list.splice(index, 1);
      save(list);
      return true;
    },
  };
}
