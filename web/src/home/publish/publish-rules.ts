// The rules of one publish run that do not need the page: the watch
// address filter, the final status of an answer, the TikTok posting rules
// and the handling of a refused upload.
export const isPublishId = (url: string | null | undefined): boolean => !!url && url.includes("v_pub_");

export function realWatchUrl(url: string | null | undefined): string | null {
  return url && !isPublishId(url) ? url : null;
}

export function finalStatus(answer: {
  status?: string | null;
  watchUrl?: string | null;
}): "pending" | "succeeded" | "failed" {
  if (answer.status === "failed") return "failed";
  if (answer.status === "succeeded" || answer.status === "published" || realWatchUrl(answer.watchUrl))
    return "succeeded";
  return "pending";
}

export interface TikTokForm {
  privacy: string | null;
  allowComment: boolean;
  allowDuet: boolean;
  allowStitch: boolean;
  isAigc: boolean;
  commercialDisclosure: boolean;
  brandOrganic: boolean;
  brandContent: boolean;
  musicUsageConfirmed: boolean;
}

export const EMPTY_TIKTOK_FORM: TikTokForm = {
  privacy: null,
  allowComment: false,
  allowDuet: false,
  allowStitch: false,
  isAigc: false,
  commercialDisclosure: false,
  brandOrganic: false,
  brandContent: false,
  musicUsageConfirmed: false,
};

export interface CreatorInfo {
  nickname?: string;
  username?: string;
  canPost?: boolean;
  blockerMessage?: string | null;
  privacyLevelOptions?: string[];
  commentDisabled?: boolean;
  duetDisabled?: boolean;
  stitchDisabled?: boolean;
  maxVideoPostDurationSec?: number | null;
}

export const TIKTOK_TITLE_LIMIT = 2200;
export const DISCLOSURE_NEEDED = "You need to indicate if your content promotes yourself, a third party, or both.";

export function tiktokReady(form: TikTokForm, creator: CreatorInfo | null): boolean {
  if (!form.privacy || !form.musicUsageConfirmed || !creator?.canPost) return false;
  if (form.commercialDisclosure && !form.brandOrganic && !form.brandContent) return false;
  return !(form.brandContent && form.privacy === "SELF_ONLY");
}

// The fields that follow from a change: a creator that disables an
// interaction turns it off; dropping the disclosure drops both brand boxes;
// branded content cannot be private and private cannot be branded.
export function updateTikTokForm(
  form: TikTokForm,
  change: Partial<TikTokForm>,
  creator: CreatorInfo | null,
): TikTokForm {
  if (change.brandContent && form.privacy === "SELF_ONLY") delete change.brandContent;
  if (change.privacy === "SELF_ONLY" && form.brandContent) delete change.privacy;
  const next = { ...form, ...change };
  if (!next.commercialDisclosure) {
    next.brandOrganic = false;
    next.brandContent = false;
  }
  if (creator?.commentDisabled) next.allowComment = false;
  if (creator?.duetDisabled) next.allowDuet = false;
  if (creator?.stitchDisabled) next.allowStitch = false;
  return next;
}

export function creatorBlocker(creator: CreatorInfo | null): string | null {
  if (!creator || creator.canPost !== false) return null;
  const text = (creator.blockerMessage ?? "").trim() || "TikTok cannot accept a post now.";
  return /try again later/i.test(text) ? text : `${text} Try again later.`;
}

// Null when the clip fits the account's longest allowed post.
export function durationRefusal(durationSec: number, creator: CreatorInfo | null): string | null {
  const max = creator?.maxVideoPostDurationSec;
  if (!max || !(max > 0) || !(durationSec > max)) return null;
  return `This TikTok account allows videos up to ${max} seconds.`;
}

export type Refusal =
  | { kind: "already-published"; message: string }
  | { kind: "in-progress"; message: string }
  | { kind: "session-expired"; message: string }
  | { kind: "failed"; message: string };

// What a failed run means, from the answer's status and message.
export function classifyFailure(status: number | undefined, message: string, platform: string): Refusal {
  if (status === 409)
    return /already published/i.test(message)
      ? { kind: "already-published", message }
      : { kind: "in-progress", message };
  if (platform === "youtube" && (status === 401 || /authorization expired|connect youtube again/i.test(message)))
    return { kind: "session-expired", message };
  return { kind: "failed", message };
}

export const PUBLISH_LABELS: Record<string, string> = { youtube: "YouTube", tiktok: "TikTok" };

export function defaultTitle(item: {
  socialTitle?: string | null;
  projectName: string;
  clipIndex: number;
  formatLabel: string;
}): string {
  if (item.socialTitle) return item.socialTitle;
  const name = item.projectName.replace(/\.[^./\\]+$/, "") || "Clip";
  return `${name}: Clip ${item.clipIndex + 1} (${item.formatLabel})`;
}
