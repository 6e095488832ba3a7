import { describe, expect, test } from "vitest";
import {
  availableChannels,
  channelHint,
  channelReadiness,
  chooserRows,
  linkedRows,
  planChannels,
  toggleKey,
  type StoredChannel,
} from "./channels";

const yt = [{ id: "c-yt", externalAccountId: "UC1", displayName: " Main " }];
const others = {
  tiktok: [
    { id: "c-tt1", externalAccountId: "tt1", displayName: "Tok One" },
    { id: "c-tt2", externalAccountId: "tt2", displayName: "" },
  ],
};
const available = availableChannels(yt, others);
const stored = (platform: string, externalId: string, id = `s-${platform}-${externalId}`): StoredChannel => ({
  id,
  ownerId: "o1",
  platform,
  externalId,
  displayName: `stored ${externalId}`,
});

describe("owner channels", () => {
  test("available channels carry trimmed names and platform fallbacks", () => {
    expect(available.map((a) => [a.platform, a.externalId, a.displayName])).toEqual([
      ["youtube", "UC1", "Main"],
      ["tiktok", "tt1", "Tok One"],
      ["tiktok", "tt2", "tiktok"],
    ]);
  });

  test("a second TikTok account replaces the first: one removal, one save", () => {
    const current = [stored("tiktok", "tt1"), stored("youtube", "UC1")];
    const rows = chooserRows(current, available);
    const next = toggleKey(
      ["tiktok:tt1", "youtube:UC1"],
      rows.find((r) => r.key === "tiktok:tt2")!,
    );
    expect(next.sort()).toEqual(["tiktok:tt2", "youtube:UC1"]);
    const plan = planChannels(
      current,
      available.filter((a) => next.includes(`${a.platform}:${a.externalId}`)),
    );
    expect(plan.remove.map((s) => s.id)).toEqual(["s-tiktok-tt1"]);
    expect(plan.add.map((d) => [d.platform, d.externalId])).toEqual([["tiktok", "tt2"]]);
  });

  test("a stored channel of a disconnected account is unavailable and an orphan row", () => {
    const current = [stored("tiktok", "gone")];
    expect(linkedRows(current, available)[0]).toMatchObject({ status: "unavailable", displayName: "stored gone" });
    const orphan = chooserRows(current, available).find((r) => r.key === "orphan:s-tiktok-gone");
    expect(orphan).toMatchObject({ status: "unavailable", linked: true });
    expect(planChannels(current, [])).toEqual({ remove: current, add: [] });
  });

  test("a stored channel may name the connection id instead of the account id", () => {
    expect(linkedRows([stored("tiktok", "c-tt1")], available)[0]).toMatchObject({
      status: "available",
      displayName: "Tok One",
    });
  });

  const connections = (p: string) => (p === "youtube" ? yt : ((others as Record<string, typeof yt>)[p] ?? []));
  test.each([
    ["no channel", [], "tiktok", false, "Link a Tiktok channel for this owner in the Owners tab."],
    ["connected", [stored("tiktok", "tt1")], "tiktok", true, null],
    [
      "account gone",
      [stored("tiktok", "gone")],
      "tiktok",
      false,
      "stored gone is not connected. Reconnect it in Integrations or update Manage channels.",
    ],
    ["youtube by connection id", [stored("youtube", "c-yt")], "youtube", true, null],
  ])("readiness: %s", (_, list, platform, connected, hint) => {
    const r = channelReadiness(list, platform, available, connections);
    expect(r.connected).toBe(connected);
    if (hint) expect(channelHint(r, platform)).toBe(hint);
  });
});
