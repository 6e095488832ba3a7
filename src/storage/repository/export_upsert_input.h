#pragma once
// TrovelExportUpsertInput: one rendered export as the web interface reports it
// after a render (the project id travels apart). `upsert_export` merges it
// into a trovel_exports row; the manifest import fills it without JSON.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/trovel_export.h"
#include "storage/repository/input_fields.h"

namespace hx::storage {

// The input's members are the columns of trovel_exports that the input gives
// (see HX_TROVEL_EXPORT_COLUMNS), in column order.
struct TrovelExportUpsertInput {
  HX_TROVEL_EXPORT_COLUMNS(HX_INPUT_MEMBER)

  bool operator==(const TrovelExportUpsertInput&) const = default;
};

// Reads the input from a JSON object (the JSON form's keys, unknown keys
// ignored, null = absent for optional fields) or from an array of the values
// in field order, of at least 18 elements: the fields after the eighteenth
// (the render signature, first) may be left off. The error is the
// JSON reader's message alone; callers wrap it in their argument error.
Result<TrovelExportUpsertInput> read_export_upsert_input(const json::Json& value);

}  // namespace hx::storage
