#pragma once
// Tables trovel_owners and trovel_owner_channels. One channel per owner and
// platform: the channel table keeps a unique index on (owner_id, platform).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/column_descriptor.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelOwnersTable = "trovel_owners";
inline constexpr std::string_view kTrovelOwnerChannelsTable = "trovel_owner_channels";

// The columns in table order (see models/column_descriptor.h).
#define HX_TROVEL_OWNER_COLUMNS(X)                                                \
  X(id, std::string, Id, "id", kKeyColumn)                                        \
  X(name, std::string, Name, "name", kPlainColumn)                                \
  X(avatar_url, std::optional<std::string>, AvatarUrl, "avatarUrl", kPlainColumn) \
  X(notes, std::string, Notes, "notes", kPlainColumn)                             \
  X(created_at, std::string, CreatedAt, "createdAt", kPlainColumn)                \
  X(updated_at, std::string, UpdatedAt, "updatedAt", kPlainColumn)

struct TrovelOwnerModel {
  HX_TROVEL_OWNER_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const TrovelOwnerModel&) const = default;
};

enum class TrovelOwnerColumn { HX_TROVEL_OWNER_COLUMNS(HX_COLUMN_ENUMERATOR) };
inline constexpr auto kTrovelOwnerColumnDescriptors = HX_COLUMN_DESCRIPTORS(TrovelOwnerModel, HX_TROVEL_OWNER_COLUMNS);
inline constexpr auto kTrovelOwnerColumns = column_names_of(kTrovelOwnerColumnDescriptors);

// The columns in table order; the table also keeps the unique index
// kOwnerPlatformIndex over (owner_id, platform) (models/tables.h).
#define HX_TROVEL_OWNER_CHANNEL_COLUMNS(X)                               \
  X(id, std::string, Id, "id", kKeyColumn)                               \
  X(owner_id, std::string, OwnerId, "ownerId", kIndexedColumn)           \
  X(platform, std::string, Platform, "platform", kPlainColumn)           \
  X(external_id, std::string, ExternalId, "externalId", kPlainColumn)    \
  X(display_name, std::string, DisplayName, "displayName", kPlainColumn) \
  X(created_at, std::string, CreatedAt, "createdAt", kPlainColumn)       \
  X(updated_at, std::string, UpdatedAt, "updatedAt", kPlainColumn)

struct TrovelOwnerChannelModel {
  HX_TROVEL_OWNER_CHANNEL_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const TrovelOwnerChannelModel&) const = default;
};

enum class TrovelOwnerChannelColumn { HX_TROVEL_OWNER_CHANNEL_COLUMNS(HX_COLUMN_ENUMERATOR) };
inline constexpr auto kTrovelOwnerChannelColumnDescriptors =
    HX_COLUMN_DESCRIPTORS(TrovelOwnerChannelModel, HX_TROVEL_OWNER_CHANNEL_COLUMNS);
inline constexpr auto kTrovelOwnerChannelColumns = column_names_of(kTrovelOwnerChannelColumnDescriptors);

Result<TrovelOwnerModel> trovel_owner_model_from_row(const sql::Row& row, std::string_view prefix = "");
Result<TrovelOwnerChannelModel> trovel_owner_channel_model_from_row(const sql::Row& row, std::string_view prefix = "");

// JSON forms. The owner's object is id, name, avatarUrl, notes, createdAt,
// updatedAt; callers that show counts append channelCount and projectCount.
json::Ordered to_json(const TrovelOwnerModel& o);
// id, ownerId, platform, externalId, displayName, createdAt, updatedAt.
json::Ordered to_json(const TrovelOwnerChannelModel& c);

}  // namespace hx::storage
