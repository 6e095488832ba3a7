#pragma once
// The social channels of owners (trovel_owner_channels): at most one channel
// per owner and platform, kept by the unique index on (owner_id, platform).
// Platforms are texts of the web interface's choosing, stored and compared
// exactly. Nothing checks that the owner exists. Statements run on the
// calling thread, each on a pooled connection.
//
//   auto input = HX_TRY(read_owner_channel_upsert_input(args["channel"]));
//   auto channel = HX_TRY(upsert_owner_channel(db, input));
//   std::string answer = json::dump(owner_channel_to_json(channel));   // export_map_repository.h

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"
#include "storage/models/trovel_owner.h"

namespace hx::storage {

struct TrovelOwnerChannelUpsertInput {
  // The id of a new channel; a blank or absent id makes a fresh UUID. An
  // existing channel of the owner and platform keeps its own id.
  std::optional<std::string> id;
  std::string owner_id;
  std::string platform;
  std::string external_id;
  std::string display_name;

  bool operator==(const TrovelOwnerChannelUpsertInput&) const = default;
};

// Reads the input from a JSON object: id (text or null), ownerId, platform,
// externalId and displayName (texts, required); other keys ignored. The error
// is the JSON reader's message alone.
Result<TrovelOwnerChannelUpsertInput> read_owner_channel_upsert_input(const json::Json& value);

// The owner's channels by platform, in the database's plain text order.
Result<std::vector<TrovelOwnerChannelModel>> list_owner_channels(const Database& db, std::string_view owner_id);

// Updates external_id, display_name and updated_at of the owner's channel on
// the platform, or inserts a new one (created_at = updated_at). Returns the
// stored row. An insert whose id another channel has fails with the
// database's constraint error and changes nothing.
Result<TrovelOwnerChannelModel> upsert_owner_channel(const Database& db, const TrovelOwnerChannelUpsertInput& input);

// Deletes the channel with the id, if any.
Status delete_owner_channel(const Database& db, std::string_view channel_id);

}  // namespace hx::storage
