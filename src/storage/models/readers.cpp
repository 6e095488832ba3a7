// Row readers and JSON forms of every table, built from the tables' column
// lists.

#include "storage/models/column_ops.h"
#include "storage/models/entities.h"

namespace hx::storage {

// trovel_owner_id is optional, so a project without an owner reads fine, while a NULL name ends in
// an error.
Result<LocalProjectModel> local_project_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kLocalProjectColumnDescriptors);
}

// A record with no project is accepted because project_id is optional.
Result<LocalRecordModel> local_record_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kLocalRecordColumnDescriptors);
}

Result<TrovelExportModel> trovel_export_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelExportColumnDescriptors);
}

// Keys come from the fourth argument of the column list, so clip_start_sec appears as
// clipStartSec. render_signature is part of this form, though export_list_item_to_json leaves it
// out.
json::Ordered to_json(const TrovelExportModel& e) { return model_to_json(e, kTrovelExportColumnDescriptors); }

Result<TrovelOwnerModel> trovel_owner_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelOwnerColumnDescriptors);
}

Result<TrovelOwnerChannelModel> trovel_owner_channel_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelOwnerChannelColumnDescriptors);
}

json::Ordered to_json(const TrovelOwnerModel& o) { return model_to_json(o, kTrovelOwnerColumnDescriptors); }

json::Ordered to_json(const TrovelOwnerChannelModel& c) {
  return model_to_json(c, kTrovelOwnerChannelColumnDescriptors);
}

Result<TrovelExportPublishModel> trovel_export_publish_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kTrovelExportPublishColumnDescriptors);
}

// export_publish_to_json hands over to this overload, so a column added to the publish list also
// reaches the JSON of the export map.
json::Ordered to_json(const TrovelExportPublishModel& p) {
  return model_to_json(p, kTrovelExportPublishColumnDescriptors);
}

// Both columns are required: a row with a version but a NULL applied_at fails with the
// missing-value error naming applied_at.
Result<SchemaMigrationModel> schema_migration_model_from_row(const sql::Row& row, std::string_view prefix) {
  return read_model(row, prefix, kSchemaMigrationColumnDescriptors);
}

}  // namespace hx::storage
