#pragma once
// Tables local_projects and local_records: row models, column lists and row
// readers. A record belongs to at most one project (project_id references
// local_projects.id, ON DELETE CASCADE ON UPDATE CASCADE).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kLocalProjectsTable = "local_projects";
inline constexpr std::string_view kLocalRecordsTable = "local_records";
// The owner of every project of the desktop workspace.
inline constexpr std::string_view kWorkspaceOwnerId = "halvex-local-workspace-v1";
// The project type of clip projects, whose exports, publishes and owners are
// the trovel_* tables (the column's default and what every writer of ours stores).
inline constexpr std::string_view kTrovelProjectType = "trovel";

struct LocalProjectModel {
  std::string id;
  std::string owner_id;
  std::string name;
  std::optional<std::string> description;
  std::string project_type;  // kTrovelProjectType unless a writer says otherwise (the column's default)
  json::Json payload_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> trovel_owner_id;

  bool operator==(const LocalProjectModel&) const = default;
};

enum class LocalProjectColumn {
  Id, OwnerId, Name, Description, ProjectType, PayloadJson, CreatedAt, UpdatedAt, TrovelOwnerId
};
inline constexpr std::array<std::string_view, 9> kLocalProjectColumns = {
    "id", "owner_id", "name", "description", "project_type", "payload_json", "created_at", "updated_at",
    "trovel_owner_id"};

struct LocalRecordModel {
  std::string namespace_;  // column "namespace"
  std::string record_key;
  std::optional<std::string> project_id;
  json::Json payload_json;
  std::string updated_at;

  bool operator==(const LocalRecordModel&) const = default;
};

enum class LocalRecordColumn { Namespace, RecordKey, ProjectId, PayloadJson, UpdatedAt };
inline constexpr std::array<std::string_view, 5> kLocalRecordColumns = {
    "namespace", "record_key", "project_id", "payload_json", "updated_at"};

// Row readers: see models/row_reader.h for the rule and its error texts.
// `prefix` is put in front of every column name before the lookup.
Result<LocalProjectModel> local_project_model_from_row(const sql::Row& row, std::string_view prefix = "");
Result<LocalRecordModel> local_record_model_from_row(const sql::Row& row, std::string_view prefix = "");

}  // namespace hx::storage
