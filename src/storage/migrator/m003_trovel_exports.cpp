/*
 * Creates the export table with its index and then fills it from the export lists held in local
 * records. The records are first read and converted, then their payload arrays are taken apart
 * entry by entry, and each usable entry becomes one run of a shared prepared insert. Unusable data
 * is dropped where it is found, a whole record or a single entry, while a database error ends the
 * migration with that error. The table has to exist before the insert can be prepared.
 */
#include "storage/migrator/m003_trovel_exports.h"

#include <limits>

#include "core/log.h"
#include "core/time.h"
#include "storage/migrator/migrations.h"
#include "storage/models/local_project.h"

namespace hx::storage {

// With IF NOT EXISTS a table that is already there is left as it is, whatever its columns; the
// statement then succeeds without changing anything.
const char* const kCreateTrovelExportsSql =
    "CREATE TABLE IF NOT EXISTS trovel_exports (\n"
    "            id TEXT PRIMARY KEY NOT NULL,\n"
    "            project_id TEXT NOT NULL,\n"
    "            clip_index INTEGER NOT NULL,\n"
    "            format_id TEXT NOT NULL,\n"
    "            file_name TEXT NOT NULL,\n"
    "            relative_path TEXT NOT NULL,\n"
    "            width INTEGER NOT NULL,\n"
    "            height INTEGER NOT NULL,\n"
    "            file_size INTEGER NOT NULL,\n"
    "            clip_start_sec REAL,\n"
    "            clip_end_sec REAL,\n"
    "            exported_at TEXT NOT NULL,\n"
    "            transcript_plain TEXT NOT NULL DEFAULT '',\n"
    "            transcript_timestamped TEXT NOT NULL DEFAULT '',\n"
    "            social_title TEXT NOT NULL DEFAULT '',\n"
    "            social_short_description TEXT NOT NULL DEFAULT '',\n"
    "            social_description TEXT NOT NULL DEFAULT '',\n"
    "            social_description_timestamped TEXT NOT NULL DEFAULT '',\n"
    "            social_hashtags TEXT NOT NULL DEFAULT '',\n"
    "            created_at TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        )";

// Takes fourteen parameters: the twelve columns from id to exported_at, then created_at and
// updated_at. The seven text columns between them are literal empty strings and take no parameter.
// OR IGNORE lets the first row of an id stand, also when two entries of the same run share it.
const char* const kLegacyExportInsertSql =
    "INSERT OR IGNORE INTO trovel_exports (\n"
    "            id, project_id, clip_index, format_id, file_name, relative_path,\n"
    "            width, height, file_size, clip_start_sec, clip_end_sec, exported_at,\n"
    "            transcript_plain, transcript_timestamped,\n"
    "            social_title, social_short_description, social_description,\n"
    "            social_description_timestamped, social_hashtags,\n"
    "            created_at, updated_at\n"
    "        ) VALUES (\n"
    "            ?, ?, ?, ?, ?, ?,\n"
    "            ?, ?, ?, ?, ?, ?,\n"
    "            '', '', '', '', '', '', '',\n"
    "            ?, ?\n"
    "        )";

namespace {

constexpr std::string_view kLogTarget = "app_lib::storage::migrator::m003_trovel_exports";

// Null covers both an absent member and one that is not a string. The pointer leads into obj, so
// it holds only while obj lives unchanged.
const std::string* string_member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// An integer written without fraction or exponent, within [lo, hi].
std::optional<std::int64_t> int_member(const json::Json& obj, const char* key, std::int64_t lo, std::int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  std::int64_t v = 0;
  // The JSON library counts unsigned numbers as integers too, so they are excluded here and
  // handled in the next branch; a parsed 5 is unsigned, a parsed -5 is signed.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    v = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // Checked before the cast, since 9223372036854775808 would otherwise turn into a negative
    // number and could pass the range test below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    v = static_cast<std::int64_t>(u);
  } else {
    return std::nullopt;
  }
  // For a 32-bit member this refuses 2147483648, one above kI32Max, which is what makes the
  // caller's later narrowing cast lossless.
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// Accepts whole numbers as well as fractions, so 12 is read as 12.0. A missing or wrongly typed
// value gives none, which the caller stores as a null clip time instead of rejecting the entry.
std::optional<double> number_member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Kept as 64-bit values so that int_member compares before anything is narrowed.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The row one entry gives, or none when the entry is not usable. Times: the
// export time is createdAt when present, else updatedAt when present, taken
// when that value is a string, else the current time (read once); created_at
// and updated_at are their own members when strings, else the export time.
std::optional<LegacyExportRow> legacy_export_row(std::string_view project_id, const json::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  LegacyExportRow row;
  const std::string* s = string_member(entry, "id");
  if (!s) return std::nullopt;
  row.id = *s;
  auto clip_index = int_member(entry, "clipIndex", kI32Min, kI32Max);
  if (!clip_index) return std::nullopt;
  if (!(s = string_member(entry, "formatId"))) return std::nullopt;
  row.format_id = *s;
  if (!(s = string_member(entry, "fileName"))) return std::nullopt;
  row.file_name = *s;
  if (!(s = string_member(entry, "relativePath"))) return std::nullopt;
  row.relative_path = *s;
  auto width = int_member(entry, "width", kI32Min, kI32Max);
  if (!width) return std::nullopt;
  auto height = int_member(entry, "height", kI32Min, kI32Max);
  if (!height) return std::nullopt;
  auto file_size = int_member(entry, "fileSize", kI64Min, kI64Max);
  if (!file_size) return std::nullopt;

  // From here on nothing rejects the entry: the required members are all present and in range, and
  // what remains is optional or has a fallback.
  row.project_id = std::string(project_id);
  row.clip_index = static_cast<std::int32_t>(*clip_index);
  row.width = static_cast<std::int32_t>(*width);
  row.height = static_cast<std::int32_t>(*height);
  row.file_size = *file_size;

  const json::Json* time_source = nullptr;
  // Presence alone decides the source, not the kind of value. With createdAt null and updatedAt
  // the string T, the null is chosen, so exported_at and created_at become the current time while
  // updated_at is still T.
  if (auto c = entry.find("createdAt"); c != entry.end()) {
    time_source = &*c;
  } else if (auto u = entry.find("updatedAt"); u != entry.end()) {
    time_source = &*u;
  }
  row.exported_at = time_source && time_source->is_string() ? time_source->get<std::string>() : time::now_rfc3339();
  row.clip_start_sec = number_member(entry, "clipStartSec");
  row.clip_end_sec = number_member(entry, "clipEndSec");
  const std::string* created = string_member(entry, "createdAt");
  const std::string* updated = string_member(entry, "updatedAt");
  row.created_at = created ? *created : row.exported_at;
  row.updated_at = updated ? *updated : row.exported_at;
  return row;
}

}  // namespace

Status M003TrovelExports::up(const Database& db) const {
  HX_TRY_STATUS(db.exec(kCreateTrovelExportsSql));
  HX_TRY_STATUS(db.exec("CREATE INDEX IF NOT EXISTS idx_trovel_exports_project_id ON trovel_exports(project_id)"));
  // The rowid is fetched under its own name so that the warning below can point to a record even
  // when its key cannot be read.
  auto rows = HX_TRY(db.query("SELECT rowid AS legacy_rowid, * FROM local_records WHERE namespace = ?",
                              {sql::text(std::string(kLegacyExportsNamespace))}));
  std::vector<LocalRecordModel> records;
  for (const auto& row : rows) {
    auto record = local_record_model_from_row(row);
    if (!record) {
      auto key = row.text("record_key");
      log::warn(kLogTarget, "M003: legacy export record {} skipped: {}",
                key && *key ? "'" + **key + "'" : "at row " + std::to_string(*row.i64("legacy_rowid").value_or(0)),
                record.error().text);
      continue;
    }
    records.push_back(std::move(*record));
  }
  // The prepared statement belongs to one connection, so preparing it and running it for every
  // entry happen inside this single callback.
  return db.with_connection([&](sql::Connection& c) -> Status {
    auto insert = HX_TRY(c.prepare(kLegacyExportInsertSql));
    for (const auto& record : records) {
      // A record without a project id is taken to be keyed by the project, so its record key
      // serves as the id.
      const std::string& project_id = record.project_id ? *record.project_id : record.record_key;
      // A payload of any other kind, an object for instance, yields no rows and no log line.
      if (!record.payload_json.is_array()) continue;
      for (const auto& entry : record.payload_json) {
        auto r = legacy_export_row(project_id, entry);
        if (!r) continue;
        // The order must match the placeholders of kLegacyExportInsertSql. Swapping two text
        // values would raise no error and would store them in each other's columns.
        const sql::Value values[] = {sql::text(r->id),
                                     sql::text(r->project_id),
                                     sql::integer(r->clip_index),
                                     sql::text(r->format_id),
                                     sql::text(r->file_name),
                                     sql::text(r->relative_path),
                                     sql::integer(r->width),
                                     sql::integer(r->height),
                                     sql::integer(r->file_size),
                                     sql::opt_real(r->clip_start_sec),
                                     sql::opt_real(r->clip_end_sec),
                                     sql::text(r->exported_at),
                                     sql::text(r->created_at),
                                     sql::text(r->updated_at)};
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
        // has to come before bind_all; on the first pass it has nothing to undo.
        HX_TRY_STATUS(insert.reset());
        HX_TRY_STATUS(insert.bind_all(values));
        HX_TRY(insert.step());
      }
    }
    return ok();
  });
}

}  // namespace hx::storage
