#pragma once
// Tables local_projects and local_records: columns, row models and row
// readers. A record belongs to at most one project (project_id references
// local_projects.id, ON DELETE CASCADE ON UPDATE CASCADE).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/column_descriptor.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kLocalProjectsTable = "local_projects";
inline constexpr std::string_view kLocalRecordsTable = "local_records";
// The owner of every project of the desktop workspace.
inline constexpr std::string_view kWorkspaceOwnerId = "halvex-local-workspace-v1";
// The project type of clip projects, whose exports, publishes and owners are
// the trovel_* tables (the column's default and what every writer of ours stores).
inline constexpr std::string_view kTrovelProjectType = "trovel";

// The columns in table order (see models/column_descriptor.h). project_type is
// kTrovelProjectType unless a writer says otherwise (the column's default).
#define HX_LOCAL_PROJECT_COLUMNS(X)                                                              \
  X(id, std::string, Id, "", kKeyColumn)                                                         \
  X(owner_id, std::string, OwnerId, "", kIndexedColumn)                                          \
  X(name, std::string, Name, "", kPlainColumn)                                                   \
  X(description, std::optional<std::string>, Description, "", kPlainColumn)                      \
  X(project_type, std::string, ProjectType, "", kIndexedColumn.with_default(kTrovelProjectType)) \
  X(payload_json, json::Json, PayloadJson, "", kPlainColumn)                                     \
  X(created_at, std::string, CreatedAt, "", kIndexedColumn)                                      \
  X(updated_at, std::string, UpdatedAt, "", kIndexedColumn)                                      \
  X(trovel_owner_id, std::optional<std::string>, TrovelOwnerId, "", kIndexedColumn)

struct LocalProjectModel {
  HX_LOCAL_PROJECT_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const LocalProjectModel&) const = default;
};

enum class LocalProjectColumn { HX_LOCAL_PROJECT_COLUMNS(HX_COLUMN_ENUMERATOR) };
inline constexpr auto kLocalProjectColumnDescriptors =
    HX_COLUMN_DESCRIPTORS(LocalProjectModel, HX_LOCAL_PROJECT_COLUMNS);
inline constexpr auto kLocalProjectColumns = column_names_of(kLocalProjectColumnDescriptors);

// The key is (namespace, record_key).
#define HX_LOCAL_RECORD_COLUMNS(X)                                         \
  X(namespace_, std::string, Namespace, "", kKeyColumn)                    \
  X(record_key, std::string, RecordKey, "", kKeyColumn)                    \
  X(project_id, std::optional<std::string>, ProjectId, "", kIndexedColumn) \
  X(payload_json, json::Json, PayloadJson, "", kPlainColumn)               \
  X(updated_at, std::string, UpdatedAt, "", kPlainColumn)

struct LocalRecordModel {
  HX_LOCAL_RECORD_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const LocalRecordModel&) const = default;
};

enum class LocalRecordColumn { HX_LOCAL_RECORD_COLUMNS(HX_COLUMN_ENUMERATOR) };
inline constexpr auto kLocalRecordColumnDescriptors = HX_COLUMN_DESCRIPTORS(LocalRecordModel, HX_LOCAL_RECORD_COLUMNS);
inline constexpr auto kLocalRecordColumns = column_names_of(kLocalRecordColumnDescriptors);

// Row readers: see models/row_reader.h for the rule and its error texts.
// `prefix` is put in front of every column name before the lookup.
Result<LocalProjectModel> local_project_model_from_row(const sql::Row& row, std::string_view prefix = "");
Result<LocalRecordModel> local_record_model_from_row(const sql::Row& row, std::string_view prefix = "");

}  // namespace hx::storage
