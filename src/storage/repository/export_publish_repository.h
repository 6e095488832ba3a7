#pragma once
// Writes of trovel_export_publishes: the latest state of publishing one
// export on one platform, and the removal of the publishes of exports.
// Statements run on the calling thread, each on a pooled connection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"
#include "storage/models/trovel_export_publish.h"
#include "storage/repository/input_fields.h"

namespace hx::storage {

// The columns of trovel_export_publishes that the input gives (see
// HX_TROVEL_EXPORT_PUBLISH_COLUMNS), in column order.
struct TrovelExportPublishUpsertInput {
  HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_INPUT_MEMBER)

  bool operator==(const TrovelExportPublishUpsertInput&) const = default;
};

// Reads the input from a JSON object (camelCase keys, unknown keys ignored,
// missing or null optional = absent) or from an array of exactly its values
// in field order. The error is the JSON reader's message alone.
Result<TrovelExportPublishUpsertInput> read_export_publish_upsert_input(const json::Json& value);

// Updates the most recently updated row of the input's export and platform,
// or inserts one with a new id, and returns the row as read back. The four
// optional texts are written as given (absent = NULL); published_at is kept
// only for "succeeded" (the given text, else the time of the call).
Result<TrovelExportPublishModel> upsert_export_publish(const Database& db, const TrovelExportPublishUpsertInput& input);

// The publishes of one export, the most recently updated first (no further
// order key). An id without publishes, or without an export, gives none.
Result<std::vector<TrovelExportPublishModel>> list_export_publishes(const Database& db, std::string_view export_id);

// Deletes every publish of the listed exports in one statement; the number
// deleted. An empty list sends nothing.
Result<std::uint64_t> delete_export_publishes(const Database& db, std::span<const std::string> export_ids);

}  // namespace hx::storage
