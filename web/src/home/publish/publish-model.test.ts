import { describe, expect, test } from "vitest";
import {
  buildGraph,
  exportStatusOf,
  fitThumb,
  isRecentlyPending,
  platformLabel,
  sameItems,
  transcriptParagraphs,
  type ExportItem,
} from "./model";
import {
  classifyFailure,
  durationRefusal,
  finalStatus,
  realWatchUrl,
  tiktokReady,
  updateTikTokForm,
  EMPTY_TIKTOK_FORM,
  creatorBlocker,
} from "./publish-rules";
import { applyWheel, clampPanelWidth, glideStep, releaseVelocity, wheelZooms } from "./view-math";
import { Simulation } from "./simulation";

let n = 0;
function item(over: Partial<ExportItem> = {}): ExportItem {
  n++;
  return {
    id: `e${n}`,
    projectId: "p1",
    projectName: "Talk.mp4",
    trovelOwnerId: "o1",
    trovelOwnerName: "Ada Lovelace",
    clipIndex: 0,
    formatId: "vertical-short",
    formatLabel: "TikTok / YouTube Shorts",
    fileName: "c.mp4",
    relativePath: "exports/c.mp4",
    width: 1080,
    height: 1920,
    fileSize: 5000,
    clipStartSec: 0,
    clipEndSec: 30,
    exportedAt: "2026-01-01T00:00:00Z",
    socialTitle: "t",
    socialDescription: "d",
    socialHashtags: "#h",
    missingFields: [],
    publishes: [],
    ...over,
  };
}

const fixture = () => [
  item({ id: "a", projectId: "p1", trovelOwnerId: "o1", trovelOwnerName: "Ada" }),
  item({ id: "b", projectId: "p1", trovelOwnerId: "o1", trovelOwnerName: "Ada", clipIndex: 1 }),
  item({ id: "c", projectId: "p2", trovelOwnerId: "o2", trovelOwnerName: "Bob" }),
  item({ id: "d", projectId: "p3", trovelOwnerId: null, trovelOwnerName: null, formatId: "instagram" }),
];
const positions = (items: ExportItem[]) => buildGraph(items).nodes.map((n) => [n.id, n.x, n.y]);

describe("graph and layout", () => {
  test("the same answer gives the same picture; the seed follows the node set, not the order", () => {
    expect(positions(fixture())).toEqual(positions(fixture()));
    expect(positions(fixture())).not.toEqual(
      positions([...fixture(), item({ id: "new", projectId: "p9", trovelOwnerId: null })]).slice(0, 9),
    );
    const g = buildGraph(fixture());
    expect(g.nodes.map((n) => n.id)).toEqual([
      "owner:o1",
      "owner:o2",
      "project:p1",
      "a",
      "b",
      "project:p2",
      "c",
      "project:p3",
      "d",
    ]);
    expect(g.links).toContainEqual({ type: "owner-project", source: "owner:o1", target: "project:p1" });
    expect(g.links.filter((l) => l.target === "project:p3")).toEqual([]);
  });

  test.each([
    ["one owner", 1, 146, 286],
    ["several owners", 3, 426, 583],
  ])("%s starts within its ring", (_, owners, min, max) => {
    for (let seed = 0; seed < 20; seed++) {
      const items = Array.from({ length: owners }, (_, i) =>
        item({ id: `x${seed}-${i}`, projectId: `p${i}`, trovelOwnerId: `o${i}`, trovelOwnerName: `O${i}` }),
      );
      for (const node of buildGraph(items).nodes.filter((n) => n.type === "owner")) {
        const r = Math.hypot(node.x, node.y);
        expect(r).toBeGreaterThanOrEqual(min);
        expect(r).toBeLessThanOrEqual(max);
      }
    }
  });

  test("thumbnail boxes", () => {
    expect(fitThumb(0, 1080)).toEqual({ width: 84, height: 47 });
    expect(fitThumb(1080, 1920)).toEqual({ width: 47, height: 84 });
    expect(fitThumb(1920, 1080)).toEqual({ width: 84, height: 47 });
    const g = buildGraph([item({ id: "z", projectId: "pz", width: 0 })]);
    expect(g.nodes.find((n) => n.id === "project:pz")).toMatchObject({ thumbWidth: 84, thumbHeight: 47 });
  });

  test("the force layout settles the same way twice", () => {
    const run = () => {
      const g = buildGraph(fixture());
      const sim = new Simulation();
      const nodes = g.nodes.map((n) => ({ id: n.id, x: n.x, y: n.y, vx: 0, vy: 0, weight: 1 }));
      const by = new Map(nodes.map((n) => [n.id, n]));
      sim.setGraph(
        nodes,
        g.links.map((l) => ({ source: by.get(l.source)!, target: by.get(l.target)! })),
      );
      while (sim.running) sim.tick();
      return { ticks: sim.ticks, at: nodes.map((n) => [Math.round(n.x * 1e6), Math.round(n.y * 1e6)]) };
    };
    const first = run();
    expect(first.ticks).toBe(120);
    expect(run()).toEqual(first);
  });
});

describe("signature rule", () => {
  const base = item({ id: "s" });
  test.each<[string, Partial<ExportItem>, boolean]>([
    ["same answer", {}, true],
    ["short description only", { socialShortDescription: "other" }, true],
    ["transcript only", { transcriptPlain: "words", transcriptTimestamped: "[0:01] words" }, true],
    ["title", { socialTitle: "new" }, false],
    ["hashtags", { socialHashtags: "#x" }, false],
    ["owner", { trovelOwnerId: "o9" }, false],
    ["missing fields", { missingFields: ["title"] }, false],
    [
      "publish watch URL",
      { publishes: [{ id: "1", exportId: "s", platform: "youtube", status: "succeeded", watchUrl: "https://y" }] },
      false,
    ],
  ])("%s keeps the list: %s", (_, change, same) => {
    expect(sameItems([base], [{ ...base, ...change }])).toBe(same);
  });
  test("publish order does not matter; length does", () => {
    const p = (platform: string) => ({ id: platform, exportId: "s", platform, status: "pending" });
    expect(sameItems([{ ...base, publishes: [p("a"), p("b")] }], [{ ...base, publishes: [p("b"), p("a")] }])).toBe(
      true,
    );
    expect(sameItems([base], [base, item()])).toBe(false);
  });
});

describe("publish status", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  const pending = (minutesAgo: number, field: "updatedAt" | "createdAt" = "updatedAt") =>
    item({
      publishes: [
        {
          id: "1",
          exportId: "x",
          platform: "tiktok",
          status: "pending",
          [field]: new Date(now - minutesAgo * 60_000).toISOString(),
        },
      ],
    });
  test.each([
    ["14 minutes", pending(14), true],
    ["16 minutes", pending(16), false],
    ["created 10 minutes ago", pending(10, "createdAt"), true],
    [
      "unparseable time",
      item({ publishes: [{ id: "1", exportId: "x", platform: "tiktok", status: "pending", updatedAt: "soon" }] }),
      false,
    ],
  ])("pending %s ago counts as recent: %s", (_, it, recent) => {
    expect(isRecentlyPending(it, "tiktok", now)).toBe(recent);
  });

  const ok = (platform: string) => ({ id: platform, exportId: "x", platform, status: "succeeded" });
  test.each([
    ["manual format", item({ formatId: "instagram" }), "manual"],
    ["both targets done", item({ publishes: [ok("tiktok"), ok("youtube")] }), "published"],
    ["one target done, fields missing", item({ publishes: [ok("tiktok")], missingFields: ["title"] }), "incomplete"],
    ["youtube format ready", item({ formatId: "youtube" }), "ready"],
    ["alias tiktok", item({ formatId: "tiktok", publishes: [ok("tiktok"), ok("youtube")] }), "published"],
  ])("%s", (_, it, status) => expect(exportStatusOf(it)).toBe(status));

  test("labels", () => {
    expect(platformLabel("youtube", "vertical-short")).toBe("YouTube Shorts");
    expect(platformLabel("youtube", "youtube")).toBe("YouTube");
    expect(platformLabel("mastodon")).toBe("mastodon");
  });
});

describe("publish answers", () => {
  test.each<[{ status?: string; watchUrl?: string }, string]>([
    [{ status: "failed", watchUrl: "https://y/w" }, "failed"],
    [{ status: "published" }, "succeeded"],
    [{ status: undefined, watchUrl: "https://youtube.com/watch?v=1" }, "succeeded"],
    [{ status: "processing", watchUrl: "https://tiktok.com/v_pub_123" }, "pending"],
    [{ status: "processing" }, "pending"],
  ])("%j is %s", (answer, status) =>
    expect(finalStatus({ ...answer, watchUrl: realWatchUrl(answer.watchUrl) })).toBe(status),
  );

  test.each([
    [409, "Export already published to TikTok", "tiktok", "already-published"],
    [409, "ALREADY PUBLISHED", "youtube", "already-published"],
    [409, "A publish is running", "tiktok", "in-progress"],
    [401, "nope", "youtube", "session-expired"],
    [500, "Authorization expired, connect YouTube again", "youtube", "session-expired"],
    [401, "nope", "tiktok", "failed"],
    [undefined, "network", "youtube", "failed"],
  ] as const)("%s %s on %s: %s", (status, message, platform, kind) => {
    expect(classifyFailure(status, message, platform).kind).toBe(kind);
  });
});

describe("TikTok posting rules", () => {
  const creator = { canPost: true, privacyLevelOptions: ["SELF_ONLY", "PUBLIC_TO_EVERYONE"] };
  const ready = { ...EMPTY_TIKTOK_FORM, privacy: "PUBLIC_TO_EVERYONE", musicUsageConfirmed: true };
  test.each([
    ["complete", ready, creator, true],
    ["no privacy", { ...ready, privacy: null }, creator, false],
    ["no music confirmation", { ...ready, musicUsageConfirmed: false }, creator, false],
    ["creator cannot post", ready, { canPost: false }, false],
    ["no creator yet", ready, null, false],
    ["disclosure without a brand box", { ...ready, commercialDisclosure: true }, creator, false],
    ["disclosure, own brand", { ...ready, commercialDisclosure: true, brandOrganic: true }, creator, true],
    [
      "branded content in private",
      { ...ready, privacy: "SELF_ONLY", commercialDisclosure: true, brandContent: true },
      creator,
      false,
    ],
  ])("%s: %s", (_, form, c, expected) => expect(tiktokReady(form, c)).toBe(expected));

  test("branded content and private exclude each other; dropping disclosure clears the brands", () => {
    const privateForm = updateTikTokForm(
      EMPTY_TIKTOK_FORM,
      { privacy: "SELF_ONLY", commercialDisclosure: true },
      creator,
    );
    expect(updateTikTokForm(privateForm, { brandContent: true }, creator).brandContent).toBe(false);
    const branded = updateTikTokForm(
      EMPTY_TIKTOK_FORM,
      { commercialDisclosure: true, brandContent: true, brandOrganic: true },
      creator,
    );
    expect(updateTikTokForm(branded, { privacy: "SELF_ONLY" }, creator).privacy).toBe(null);
    expect(updateTikTokForm(branded, { commercialDisclosure: false }, creator)).toMatchObject({
      brandContent: false,
      brandOrganic: false,
    });
    expect(updateTikTokForm(EMPTY_TIKTOK_FORM, { allowDuet: true }, { duetDisabled: true }).allowDuet).toBe(false);
  });

  test.each([
    [61, 60, "This TikTok account allows videos up to 60 seconds."],
    [60, 60, null],
    [600, null, null],
    [30.5, 30, "This TikTok account allows videos up to 30 seconds."],
  ])("a %s s clip with a %s s limit", (duration, max, refusal) => {
    expect(durationRefusal(duration, { maxVideoPostDurationSec: max })).toBe(refusal);
  });

  test.each([
    ["", "TikTok cannot accept a post now. Try again later."],
    ["Daily limit reached.", "Daily limit reached. Try again later."],
    ["Please TRY AGAIN LATER", "Please TRY AGAIN LATER"],
  ])("blocker %j", (message, text) => expect(creatorBlocker({ canPost: false, blockerMessage: message })).toBe(text));
});

describe("view arithmetic", () => {
  const input = { deltaX: 0, deltaY: 0, deltaMode: 0, ctrlKey: false, metaKey: false, altKey: false };
  test.each([
    ["ctrl+wheel", { ...input, deltaY: 3, ctrlKey: true }, true],
    ["line-mode notch", { ...input, deltaY: 3, deltaMode: 1 }, true],
    ["big pixel step", { ...input, deltaY: 100 }, true],
    ["small touchpad scroll", { ...input, deltaY: 12 }, false],
    ["sideways", { ...input, deltaX: 4, deltaY: 100 }, false],
  ])("%s zooms: %s", (_, e, zooms) => expect(wheelZooms(e)).toBe(zooms));

  test("wheel zoom keeps the pointer's graph point fixed and is clamped", () => {
    const v = applyWheel({ cx: 0, cy: 0, k: 1 }, { ...input, deltaY: -100, ctrlKey: true }, { x: 100, y: 50 });
    expect(v.k).toBeCloseTo(2 ** 0.1);
    // The pointer's graph point stays at the same screen offset.
    expect((100 - v.cx) * v.k).toBeCloseTo((100 - 0) * 1);
    expect((50 - v.cy) * v.k).toBeCloseTo(50);
    let z = { cx: 0, cy: 0, k: 1 };
    for (let i = 0; i < 500; i++) z = applyWheel(z, { ...input, deltaY: 100, ctrlKey: true }, { x: 0, y: 0 });
    expect(z.k).toBe(0.15);
    expect(applyWheel({ cx: 0, cy: 0, k: 2 }, { ...input, deltaY: 10, deltaX: 4 }, { x: 0, y: 0 })).toEqual({
      cx: 2,
      cy: 5,
      k: 2,
    });
  });

  test("release velocity and glide", () => {
    expect(releaseVelocity([{ t: 0, dx: 10, dy: 0 }], 60)).toBeNull();
    const v = releaseVelocity(
      [
        { t: 970, dx: 12, dy: 0 },
        { t: 990, dx: 12, dy: 0 },
      ],
      1000,
    )!;
    expect(v.vx).toBeCloseTo(24 / 30);
    expect(releaseVelocity([{ t: 999, dx: 0.1, dy: 0 }], 1000)).toBeNull();
    const step = glideStep({ vx: 1, vy: 0 }, 325)!;
    expect(step.vx).toBeCloseTo(Math.exp(-1));
    expect(glideStep({ vx: 0.021, vy: 0 }, 16)).toBeNull();
  });

  test.each([
    [700, 900, 585],
    [200, 900, 300],
    [1000, null, 720],
    [500.4, 2000, 500],
    [400, 300, 300],
  ])("panel width %s in %s px clamps to %s", (w, c, out) => expect(clampPanelWidth(w, c)).toBe(out));
});

test("transcript paragraphs", () => {
  expect(transcriptParagraphs("[0:01] one\n[0:02] two.\n[0:03] three")).toEqual([
    { timestamp: "0:01", text: "one two." },
    { timestamp: "0:03", text: "three" },
  ]);
  expect(transcriptParagraphs("[0:01] a\n[0:05] b").length).toBe(2);
  expect(transcriptParagraphs("[0:01] a\n[0:04] b").length).toBe(1);
});
