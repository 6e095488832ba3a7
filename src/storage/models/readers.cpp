// Row readers and JSON forms of every table.

#include "storage/models/entities.h"
#include "storage/models/row_reader.h"

namespace hx::storage {

namespace {
constexpr Need R = Need::Required;
constexpr Need O = Need::Optional;

json::Json opt_json(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }
json::Json opt_json(const std::optional<double>& d) { return d ? json::Json(*d) : json::Json(nullptr); }
}  // namespace

Result<LocalProjectModel> local_project_model_from_row(const sql::Row& row, std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto id = HX_TRY(r.text("id", R));
  auto owner_id = HX_TRY(r.text("owner_id", R));
  auto name = HX_TRY(r.text("name", R));
  auto description = HX_TRY(r.text("description", O));
  auto project_type = HX_TRY(r.text("project_type", R));
  auto payload_json = HX_TRY(r.json("payload_json", R));
  auto created_at = HX_TRY(r.text("created_at", R));
  auto updated_at = HX_TRY(r.text("updated_at", R));
  auto trovel_owner_id = HX_TRY(r.text("trovel_owner_id", O));
  HX_TRY_STATUS(r.finish());
  return LocalProjectModel{std::move(*id),           std::move(*owner_id),   std::move(*name),
                           std::move(description),   std::move(*project_type), std::move(*payload_json),
                           std::move(*created_at),   std::move(*updated_at), std::move(trovel_owner_id)};
}

Result<LocalRecordModel> local_record_model_from_row(const sql::Row& row, std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto ns = HX_TRY(r.text("namespace", R));
  auto record_key = HX_TRY(r.text("record_key", R));
  auto project_id = HX_TRY(r.text("project_id", O));
  auto payload_json = HX_TRY(r.json("payload_json", R));
  auto updated_at = HX_TRY(r.text("updated_at", R));
  HX_TRY_STATUS(r.finish());
  return LocalRecordModel{std::move(*ns), std::move(*record_key), std::move(project_id), std::move(*payload_json),
                          std::move(*updated_at)};
}

Result<TrovelExportModel> trovel_export_model_from_row(const sql::Row& row, std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto id = HX_TRY(r.text("id", R));
  auto project_id = HX_TRY(r.text("project_id", R));
  auto clip_index = HX_TRY(r.i32("clip_index", R));
  auto format_id = HX_TRY(r.text("format_id", R));
  auto file_name = HX_TRY(r.text("file_name", R));
  auto relative_path = HX_TRY(r.text("relative_path", R));
  auto width = HX_TRY(r.i32("width", R));
  auto height = HX_TRY(r.i32("height", R));
  auto file_size = HX_TRY(r.i64("file_size", R));
  auto clip_start_sec = HX_TRY(r.f64("clip_start_sec", O));
  auto clip_end_sec = HX_TRY(r.f64("clip_end_sec", O));
  auto exported_at = HX_TRY(r.text("exported_at", R));
  auto transcript_plain = HX_TRY(r.text("transcript_plain", R));
  auto transcript_timestamped = HX_TRY(r.text("transcript_timestamped", R));
  auto social_title = HX_TRY(r.text("social_title", R));
  auto social_short_description = HX_TRY(r.text("social_short_description", R));
  auto social_description = HX_TRY(r.text("social_description", R));
  auto social_description_timestamped = HX_TRY(r.text("social_description_timestamped", R));
  auto social_hashtags = HX_TRY(r.text("social_hashtags", R));
  auto render_signature = HX_TRY(r.text("render_signature", O));
  auto created_at = HX_TRY(r.text("created_at", R));
  auto updated_at = HX_TRY(r.text("updated_at", R));
  HX_TRY_STATUS(r.finish());
  TrovelExportModel m;
  m.id = std::move(*id);
  m.project_id = std::move(*project_id);
  m.clip_index = *clip_index;
  m.format_id = std::move(*format_id);
  m.file_name = std::move(*file_name);
  m.relative_path = std::move(*relative_path);
  m.width = *width;
  m.height = *height;
  m.file_size = *file_size;
  m.clip_start_sec = clip_start_sec;
  m.clip_end_sec = clip_end_sec;
  m.exported_at = std::move(*exported_at);
  m.transcript_plain = std::move(*transcript_plain);
  m.transcript_timestamped = std::move(*transcript_timestamped);
  m.social_title = std::move(*social_title);
  m.social_short_description = std::move(*social_short_description);
  m.social_description = std::move(*social_description);
  m.social_description_timestamped = std::move(*social_description_timestamped);
  m.social_hashtags = std::move(*social_hashtags);
  m.render_signature = std::move(render_signature);
  m.created_at = std::move(*created_at);
  m.updated_at = std::move(*updated_at);
  return m;
}

json::Ordered to_json(const TrovelExportModel& e) {
  json::Ordered j = json::Ordered::object();
  j["id"] = e.id;
  j["projectId"] = e.project_id;
  j["clipIndex"] = e.clip_index;
  j["formatId"] = e.format_id;
  j["fileName"] = e.file_name;
  j["relativePath"] = e.relative_path;
  j["width"] = e.width;
  j["height"] = e.height;
  j["fileSize"] = e.file_size;
  j["clipStartSec"] = opt_json(e.clip_start_sec);
  j["clipEndSec"] = opt_json(e.clip_end_sec);
  j["exportedAt"] = e.exported_at;
  j["transcriptPlain"] = e.transcript_plain;
  j["transcriptTimestamped"] = e.transcript_timestamped;
  j["socialTitle"] = e.social_title;
  j["socialShortDescription"] = e.social_short_description;
  j["socialDescription"] = e.social_description;
  j["socialDescriptionTimestamped"] = e.social_description_timestamped;
  j["socialHashtags"] = e.social_hashtags;
  j["renderSignature"] = opt_json(e.render_signature);
  j["createdAt"] = e.created_at;
  j["updatedAt"] = e.updated_at;
  return j;
}

Result<TrovelOwnerModel> trovel_owner_model_from_row(const sql::Row& row, std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto id = HX_TRY(r.text("id", R));
  auto name = HX_TRY(r.text("name", R));
  auto avatar_url = HX_TRY(r.text("avatar_url", O));
  auto notes = HX_TRY(r.text("notes", R));
  auto created_at = HX_TRY(r.text("created_at", R));
  auto updated_at = HX_TRY(r.text("updated_at", R));
  HX_TRY_STATUS(r.finish());
  return TrovelOwnerModel{std::move(*id),    std::move(*name),       std::move(avatar_url),
                          std::move(*notes), std::move(*created_at), std::move(*updated_at)};
}

Result<TrovelOwnerChannelModel> trovel_owner_channel_model_from_row(const sql::Row& row, std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto id = HX_TRY(r.text("id", R));
  auto owner_id = HX_TRY(r.text("owner_id", R));
  auto platform = HX_TRY(r.text("platform", R));
  auto external_id = HX_TRY(r.text("external_id", R));
  auto display_name = HX_TRY(r.text("display_name", R));
  auto created_at = HX_TRY(r.text("created_at", R));
  auto updated_at = HX_TRY(r.text("updated_at", R));
  HX_TRY_STATUS(r.finish());
  return TrovelOwnerChannelModel{std::move(*id),          std::move(*owner_id),     std::move(*platform),
                                 std::move(*external_id), std::move(*display_name), std::move(*created_at),
                                 std::move(*updated_at)};
}

json::Ordered to_json(const TrovelOwnerModel& o) {
  json::Ordered j = json::Ordered::object();
  j["id"] = o.id;
  j["name"] = o.name;
  j["avatarUrl"] = opt_json(o.avatar_url);
  j["notes"] = o.notes;
  j["createdAt"] = o.created_at;
  j["updatedAt"] = o.updated_at;
  return j;
}

json::Ordered to_json(const TrovelOwnerChannelModel& c) {
  json::Ordered j = json::Ordered::object();
  j["id"] = c.id;
  j["ownerId"] = c.owner_id;
  j["platform"] = c.platform;
  j["externalId"] = c.external_id;
  j["displayName"] = c.display_name;
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  return j;
}

Result<TrovelExportPublishModel> trovel_export_publish_model_from_row(const sql::Row& row,
                                                                      std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto id = HX_TRY(r.text("id", R));
  auto export_id = HX_TRY(r.text("export_id", R));
  auto platform = HX_TRY(r.text("platform", R));
  auto status = HX_TRY(r.text("status", R));
  auto job_id = HX_TRY(r.text("job_id", O));
  auto external_id = HX_TRY(r.text("external_id", O));
  auto watch_url = HX_TRY(r.text("watch_url", O));
  auto error_message = HX_TRY(r.text("error_message", O));
  auto published_at = HX_TRY(r.text("published_at", O));
  auto created_at = HX_TRY(r.text("created_at", R));
  auto updated_at = HX_TRY(r.text("updated_at", R));
  HX_TRY_STATUS(r.finish());
  return TrovelExportPublishModel{std::move(*id),         std::move(*export_id),  std::move(*platform),
                                  std::move(*status),     std::move(job_id),      std::move(external_id),
                                  std::move(watch_url),   std::move(error_message), std::move(published_at),
                                  std::move(*created_at), std::move(*updated_at)};
}

json::Ordered to_json(const TrovelExportPublishModel& p) {
  json::Ordered j = json::Ordered::object();
  j["id"] = p.id;
  j["exportId"] = p.export_id;
  j["platform"] = p.platform;
  j["status"] = p.status;
  j["jobId"] = opt_json(p.job_id);
  j["externalId"] = opt_json(p.external_id);
  j["watchUrl"] = opt_json(p.watch_url);
  j["errorMessage"] = opt_json(p.error_message);
  j["publishedAt"] = opt_json(p.published_at);
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  return j;
}

Result<SchemaMigrationModel> schema_migration_model_from_row(const sql::Row& row, std::string_view prefix) {
  ColumnReader r(row, prefix);
  auto version = HX_TRY(r.i32("version", R));
  auto applied_at = HX_TRY(r.text("applied_at", R));
  HX_TRY_STATUS(r.finish());
  return SchemaMigrationModel{*version, std::move(*applied_at)};
}

}  // namespace hx::storage
