// Row readers and JSON forms of every table, built from the tables' column
// lists.

#include "storage/models/column_ops.h"
#include "storage/models/entities.h"

namespace hx::storage {

Result<LocalProjectModel> local_project_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kLocalProjectColumnSpecs);
}

Result<LocalRecordModel> local_record_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kLocalRecordColumnSpecs);
}

Result<TrovelExportModel> trovel_export_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelExportColumnSpecs);
}

json::Ordered to_json(const TrovelExportModel& e) { return model_to_json(e, kTrovelExportColumnSpecs); }

Result<TrovelOwnerModel> trovel_owner_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelOwnerColumnSpecs);
}

Result<TrovelOwnerChannelModel> trovel_owner_channel_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelOwnerChannelColumnSpecs);
}

json::Ordered to_json(const TrovelOwnerModel& o) { return model_to_json(o, kTrovelOwnerColumnSpecs); }

json::Ordered to_json(const TrovelOwnerChannelModel& c) { return model_to_json(c, kTrovelOwnerChannelColumnSpecs); }

Result<TrovelExportPublishModel> trovel_export_publish_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelExportPublishColumnSpecs);
}

json::Ordered to_json(const TrovelExportPublishModel& p) { return model_to_json(p, kTrovelExportPublishColumnSpecs); }

Result<SchemaMigrationModel> schema_migration_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kSchemaMigrationColumnSpecs);
}

}  // namespace hx::storage
