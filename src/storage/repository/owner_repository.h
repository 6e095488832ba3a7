#pragma once
// Owners (trovel_owners) with their counts, and the owner link of a project
// (local_projects.trovel_owner_id). Statements run on the calling thread,
// each on a pooled connection (callers on the task pool use the blocking
// pool). Identifiers are compared as whole texts: nothing is trimmed or
// case-folded.
//
//   auto input = HX_TRY(read_owner_upsert_input(args["owner"]));
//   auto owner = HX_TRY(upsert_owner(db, input));
//   std::string answer = json::dump(owner_to_json(owner));
//   HX_TRY_STATUS(set_project_owner(db, project_id, owner.owner.id));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"
#include "storage/models/trovel_owner.h"

namespace hx::storage {

struct TrovelOwnerUpsertInput {
  // The owner to update, or the id of a new one; a blank or absent id makes
  // a new owner with a fresh UUID.
  std::optional<std::string> id;
  std::string name;
  // Absent key: the stored avatar stays (a new owner has none). A present
  // key holds the value to store; an explicit null clears the avatar.
  std::optional<std::optional<std::string>> avatar_url;
  // Absent or null: the stored notes stay (a new owner's are empty).
  std::optional<std::string> notes;

  bool operator==(const TrovelOwnerUpsertInput&) const = default;
};

// Reads the input from a JSON object: id (text or null), name (text,
// required), avatarUrl (text or null), notes (text or null); other keys, the
// snake_case avatar_url included, are ignored. The error is the JSON reader's
// message alone; callers wrap it in their argument error.
Result<TrovelOwnerUpsertInput> read_owner_upsert_input(const json::Json& value);

struct OwnerCounts {
  std::int64_t channel_count = 0;  // channels whose owner_id is the owner's id
  std::int64_t project_count = 0;  // projects whose trovel_owner_id is the owner's id
};

struct TrovelOwnerRecord {
  TrovelOwnerModel owner;
  std::int64_t channel_count = 0;
  std::int64_t project_count = 0;

  bool operator==(const TrovelOwnerRecord&) const = default;
};

// id, name, avatarUrl, notes, createdAt, updatedAt, channelCount, projectCount.
json::Ordered owner_to_json(const TrovelOwnerRecord& record);

Result<OwnerCounts> owner_counts(const Database& db, std::string_view owner_id);

// The owner with its counts, or none when no owner has the id.
Result<std::optional<TrovelOwnerRecord>> get_owner(const Database& db, std::string_view owner_id);

// Every owner with its counts, by name in the database's plain text order.
Result<std::vector<TrovelOwnerRecord>> list_owners(const Database& db);

// Creates or updates the owner and reads it back with its counts. The id is
// the input's when it holds anything but white space (kept exactly as given),
// else a new UUID. An existing owner keeps its created_at, and its notes and
// avatar unless the input gives them. "Owner upsert failed" when the row is
// not there on the read-back.
Result<TrovelOwnerRecord> upsert_owner(const Database& db, const TrovelOwnerUpsertInput& input);

// Deletes the owner and its channels, refusing ("Cannot delete owner while
// projects are still assigned") while a project names it; an unknown owner is
// no failure. One transaction: a project assigned meanwhile cannot slip in
// between the check and the delete, and a failure deletes nothing.
Status delete_owner(const Database& db, std::string_view owner_id);

// Sets (or with no owner id clears) the project's owner and its updated_at.
// Checks in this order, before writing anything: "Owner not found" (an owner
// id no owner has), then "Project not found". One transaction, so neither
// row can go between the checks and the write.
Status set_project_owner(const Database& db, std::string_view project_id, std::optional<std::string_view> owner_id);

// The project's owner id; none when it has none or the project is unknown.
Result<std::optional<std::string>> get_project_owner(const Database& db, std::string_view project_id);

}  // namespace hx::storage
