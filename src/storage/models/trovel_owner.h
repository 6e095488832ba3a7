#pragma once
// Tables trovel_owners and trovel_owner_channels. One channel per owner and
// platform: the channel table keeps a unique index on (owner_id, platform).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelOwnersTable = "trovel_owners";
inline constexpr std::string_view kTrovelOwnerChannelsTable = "trovel_owner_channels";

struct TrovelOwnerModel {
  std::string id;
  std::string name;
  std::optional<std::string> avatar_url;
  std::string notes;
  std::string created_at;
  std::string updated_at;

  bool operator==(const TrovelOwnerModel&) const = default;
};

enum class TrovelOwnerColumn { Id, Name, AvatarUrl, Notes, CreatedAt, UpdatedAt };
inline constexpr std::array<std::string_view, 6> kTrovelOwnerColumns = {"id",    "name",       "avatar_url",
                                                                        "notes", "created_at", "updated_at"};

struct TrovelOwnerChannelModel {
  std::string id;
  std::string owner_id;
  std::string platform;
  std::string external_id;
  std::string display_name;
  std::string created_at;
  std::string updated_at;

  bool operator==(const TrovelOwnerChannelModel&) const = default;
};

enum class TrovelOwnerChannelColumn { Id, OwnerId, Platform, ExternalId, DisplayName, CreatedAt, UpdatedAt };
inline constexpr std::array<std::string_view, 7> kTrovelOwnerChannelColumns = {
    "id", "owner_id", "platform", "external_id", "display_name", "created_at", "updated_at"};

Result<TrovelOwnerModel> trovel_owner_model_from_row(const sql::Row& row, std::string_view prefix = "");
Result<TrovelOwnerChannelModel> trovel_owner_channel_model_from_row(const sql::Row& row,
                                                                    std::string_view prefix = "");

// JSON forms. The owner's object is id, name, avatarUrl, notes, createdAt,
// updatedAt; callers that show counts append channelCount and projectCount.
json::Ordered to_json(const TrovelOwnerModel& o);
// id, ownerId, platform, externalId, displayName, createdAt, updatedAt.
json::Ordered to_json(const TrovelOwnerChannelModel& c);

}  // namespace hx::storage
