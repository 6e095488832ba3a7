import { describe, expect, it } from "vitest";
import type { CommandName } from "./commands";
import { createHost, host } from "./host";

// A name the program does not have.
const UNKNOWN = "x" as CommandName;

interface Sent {
  url: string;
  method?: string;
  headers: Record<string, string>;
  body: Uint8Array;
}

// A fake of the host's side of the wire: records each request and answers
// with the given status, type and body.
function fakeWire(reply: (sent: Sent) => { status: number; type: string; body: BodyInit | null }) {
  const sent: Sent[] = [];
  const fetch = async (url: string, init: RequestInit) => {
    const request = new Request("http://x/", { method: init.method, headers: init.headers, body: init.body });
    const headers: Record<string, string> = {};
    request.headers.forEach((value, key) => (headers[key] = value));
    const entry = { url, method: init.method, headers, body: new Uint8Array(await request.arrayBuffer()) };
    sent.push(entry);
    const r = reply(entry);
    return new Response(r.body, { status: r.status, headers: { "Content-Type": r.type } });
  };
  return { sent, fetch };
}

const text = (b: Uint8Array) => new TextDecoder().decode(b);

describe("invoke", () => {
  it("posts JSON arguments to the command's address and reads the answer", async () => {
    const cases: { status: number; type: string; body: BodyInit | null; expected: unknown }[] = [
      { status: 200, type: "application/json", body: '{"a":[1,2]}', expected: { a: [1, 2] } },
      { status: 200, type: "application/json", body: "null", expected: null },
      { status: 200, type: "application/json; charset=utf-8", body: '"Halvex"', expected: "Halvex" },
      {
        status: 200,
        type: "application/octet-stream",
        body: new Uint8Array([0, 7, 255]),
        expected: new Uint8Array([0, 7, 255]),
      },
    ];
    for (const c of cases) {
      const wire = fakeWire(() => c);
      const h = createHost({ fetch: wire.fetch });
      await expect(h.invoke("local_record_get", { namespace: "n", key: "k'\\" })).resolves.toEqual(c.expected);
      expect(wire.sent).toHaveLength(1);
      expect(wire.sent[0].url).toBe("ipc://localhost/local_record_get");
      expect(wire.sent[0].method).toBe("POST");
      expect(wire.sent[0].headers["content-type"]).toBe("application/json");
      expect(JSON.parse(text(wire.sent[0].body))).toEqual({ namespace: "n", key: "k'\\" });
    }
  });

  it("rejects with the host's error text", async () => {
    const cases: { status: number; type: string; body: string; expected: string }[] = [
      {
        status: 400,
        type: "application/json",
        body: '"command x missing required key id"',
        expected: "command x missing required key id",
      },
      { status: 404, type: "application/json", body: '"Command nope not found"', expected: "Command nope not found" },
      { status: 403, type: "application/json", body: '"refused"', expected: "refused" },
      { status: 500, type: "text/plain", body: "broken", expected: "broken" },
    ];
    for (const c of cases) {
      const h = createHost({ fetch: fakeWire(() => c).fetch });
      await expect(h.invoke(UNKNOWN)).rejects.toBe(c.expected);
    }
    const down = createHost({ fetch: async () => Promise.reject(new TypeError("Load failed")) });
    await expect(down.invoke(UNKNOWN)).rejects.toBe("Load failed");
  });

  it("sends an empty object without arguments and escapes the name", async () => {
    const wire = fakeWire(() => ({ status: 404, type: "application/json", body: '"Command a b not found"' }));
    const h = createHost({ fetch: wire.fetch, base: "http://ipc.localhost/" });
    await expect(h.invoke("a b" as CommandName)).rejects.toBe("Command a b not found");
    expect(wire.sent[0].url).toBe("http://ipc.localhost/a%20b");
    expect(text(wire.sent[0].body)).toBe("{}");
  });
});

describe("invokeRaw", () => {
  it("posts the bytes with their headers", async () => {
    const wire = fakeWire(() => ({ status: 200, type: "application/json", body: "null" }));
    const h = createHost({ fetch: wire.fetch });
    const bytes = new Uint8Array([1, 2, 3, 0, 255]);
    await expect(
      h.invokeRaw("write_trovel_project_data_bytes_at", bytes, {
        "x-trovel-project-id": "p1",
        "x-trovel-file-name": "clip%20one.mp4",
        "x-trovel-position": "0",
      }),
    ).resolves.toBeNull();
    const sent = wire.sent[0];
    expect(sent.url).toBe("ipc://localhost/write_trovel_project_data_bytes_at");
    expect(sent.headers["content-type"]).toBe("application/octet-stream");
    expect(sent.headers["x-trovel-project-id"]).toBe("p1");
    expect(sent.headers["x-trovel-file-name"]).toBe("clip%20one.mp4");
    expect(sent.headers["x-trovel-position"]).toBe("0");
    expect([...sent.body]).toEqual([1, 2, 3, 0, 255]);
  });
});

describe("listen", () => {
  it("delivers host events to the listeners of their name until unlistened", () => {
    const got: unknown[] = [];
    const stop = host.listen<{ projectId: string }>("trovel-exports-changed", (e) => got.push(e.payload));
    host.listen("other", () => got.push("other"));
    // The host's event script calls the global.
    globalThis.__HALVEX_HOST_EVENT__?.({ event: "trovel-exports-changed", payload: { projectId: "p1" } });
    stop();
    globalThis.__HALVEX_HOST_EVENT__?.({ event: "trovel-exports-changed", payload: { projectId: "p2" } });
    expect(got).toEqual([{ projectId: "p1" }]);
  });

  it("keeps delivering when one listener throws", () => {
    const h = createHost({ fetch: async () => new Response("null") });
    const got: string[] = [];
    const original = console.error;
    console.error = () => {};
    try {
      h.listen("e", () => {
        throw new Error("bad listener");
      });
      h.listen("e", () => got.push("second"));
      h.deliver({ event: "e", payload: null });
    } finally {
      console.error = original;
    }
    expect(got).toEqual(["second"]);
  });
});
