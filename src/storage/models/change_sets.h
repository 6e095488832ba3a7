#pragma once
// Row change sets: the writable counterpart of each row model, one cell per
// column saying whether (and with which value) the column takes part in a
// single-row write.
//
//   TrovelOwnerChangeSet owner;                       // every cell not set
//   owner.name = ColumnCell<std::string>::set("Ada");
//   HX_TRY_STATUS(trovel_owner_active_set(owner, TrovelOwnerColumn::Id, ColumnValue::text("o1")));
//   auto id = trovel_owner_active_get(owner, TrovelOwnerColumn::Id);   // copy, cell unchanged
//   auto name = trovel_owner_active_take(owner, TrovelOwnerColumn::Name); // moved out, cell not set
//
// get copies the value, take moves it out and leaves the cell not set, set
// stores a fitting value as set ("Type Error: Value type mismatch" and the
// cell untouched otherwise). An optional text or double holding nothing
// comes out as the null of its kind; a JSON null is a JSON payload, not null.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/entities.h"

namespace hx::storage {

enum class CellState { Set, Unchanged, NotSet };

template <class T>
struct ColumnCell {
  CellState state = CellState::NotSet;
  T value{};

  static ColumnCell set(T v) { return ColumnCell{CellState::Set, std::move(v)}; }
  static ColumnCell unchanged(T v) { return ColumnCell{CellState::Unchanged, std::move(v)}; }
  static ColumnCell not_set() { return ColumnCell{}; }
  bool is_set() const { return state != CellState::NotSet; }
  bool operator==(const ColumnCell&) const = default;
};

// The value of a cell as the query layer takes it: a kind and, unless null, a payload.
struct ColumnValue {
  enum class Kind { Text, Int32, Int64, Double, Json };
  Kind kind = Kind::Text;
  std::variant<std::monostate, std::string, std::int32_t, std::int64_t, double, json::Json> payload;

  bool is_null() const { return std::holds_alternative<std::monostate>(payload); }
  static ColumnValue text(std::optional<std::string> s);
  static ColumnValue int32(std::optional<std::int32_t> v);
  static ColumnValue int64(std::optional<std::int64_t> v);
  static ColumnValue real(std::optional<double> v);
  static ColumnValue json(json::Json v);
  bool operator==(const ColumnValue&) const = default;
};

using ValueCell = ColumnCell<std::optional<ColumnValue>>;

// Conversions between a cell's field type and ColumnValue.
ColumnValue to_column_value(std::string v);
ColumnValue to_column_value(std::optional<std::string> v);
ColumnValue to_column_value(std::int32_t v);
ColumnValue to_column_value(std::int64_t v);
ColumnValue to_column_value(std::optional<double> v);
ColumnValue to_column_value(json::Json v);
bool from_column_value(ColumnValue&& v, std::string& out);
bool from_column_value(ColumnValue&& v, std::optional<std::string>& out);
bool from_column_value(ColumnValue&& v, std::int32_t& out);
bool from_column_value(ColumnValue&& v, std::int64_t& out);
bool from_column_value(ColumnValue&& v, std::optional<double>& out);
bool from_column_value(ColumnValue&& v, json::Json& out);

namespace detail {
template <class T>
ValueCell get_cell(const ColumnCell<T>& cell) {
  if (!cell.is_set()) return ValueCell{};
  return ValueCell{cell.state, to_column_value(T(cell.value))};
}
template <class T>
ValueCell take_cell(ColumnCell<T>& cell) {
  if (!cell.is_set()) return ValueCell{};
  ValueCell out{cell.state, to_column_value(std::move(cell.value))};
  cell = ColumnCell<T>{};
  return out;
}
template <class T>
Status set_cell(ColumnCell<T>& cell, ColumnValue&& value) {
  T v{};
  if (!from_column_value(std::move(value), v)) return fail(Error(std::string("Type Error: Value type mismatch")));
  cell = ColumnCell<T>::set(std::move(v));
  return ok();
}
}  // namespace detail

struct LocalProjectChangeSet {
  ColumnCell<std::string> id, owner_id, name;
  ColumnCell<std::optional<std::string>> description;
  ColumnCell<std::string> project_type;
  ColumnCell<json::Json> payload_json;
  ColumnCell<std::string> created_at, updated_at;
  ColumnCell<std::optional<std::string>> trovel_owner_id;

  template <class F>
  decltype(auto) visit(LocalProjectColumn c, F&& f) {
    switch (c) {
      case LocalProjectColumn::Id: return f(id);
      case LocalProjectColumn::OwnerId: return f(owner_id);
      case LocalProjectColumn::Name: return f(name);
      case LocalProjectColumn::Description: return f(description);
      case LocalProjectColumn::ProjectType: return f(project_type);
      case LocalProjectColumn::PayloadJson: return f(payload_json);
      case LocalProjectColumn::CreatedAt: return f(created_at);
      case LocalProjectColumn::UpdatedAt: return f(updated_at);
      case LocalProjectColumn::TrovelOwnerId: break;
    }
    return f(trovel_owner_id);
  }
};

struct LocalRecordChangeSet {
  ColumnCell<std::string> namespace_, record_key;
  ColumnCell<std::optional<std::string>> project_id;
  ColumnCell<json::Json> payload_json;
  ColumnCell<std::string> updated_at;

  template <class F>
  decltype(auto) visit(LocalRecordColumn c, F&& f) {
    switch (c) {
      case LocalRecordColumn::Namespace: return f(namespace_);
      case LocalRecordColumn::RecordKey: return f(record_key);
      case LocalRecordColumn::ProjectId: return f(project_id);
      case LocalRecordColumn::PayloadJson: return f(payload_json);
      case LocalRecordColumn::UpdatedAt: break;
    }
    return f(updated_at);
  }
};

struct TrovelExportChangeSet {
  ColumnCell<std::string> id, project_id;
  ColumnCell<std::int32_t> clip_index;
  ColumnCell<std::string> format_id, file_name, relative_path;
  ColumnCell<std::int32_t> width, height;
  ColumnCell<std::int64_t> file_size;
  ColumnCell<std::optional<double>> clip_start_sec, clip_end_sec;
  ColumnCell<std::string> exported_at, transcript_plain, transcript_timestamped, social_title,
      social_short_description, social_description, social_description_timestamped, social_hashtags;
  ColumnCell<std::optional<std::string>> render_signature;
  ColumnCell<std::string> created_at, updated_at;

  template <class F>
  decltype(auto) visit(TrovelExportColumn c, F&& f) {
    using C = TrovelExportColumn;
    switch (c) {
      case C::Id: return f(id);
      case C::ProjectId: return f(project_id);
      case C::ClipIndex: return f(clip_index);
      case C::FormatId: return f(format_id);
      case C::FileName: return f(file_name);
      case C::RelativePath: return f(relative_path);
      case C::Width: return f(width);
      case C::Height: return f(height);
      case C::FileSize: return f(file_size);
      case C::ClipStartSec: return f(clip_start_sec);
      case C::ClipEndSec: return f(clip_end_sec);
      case C::ExportedAt: return f(exported_at);
      case C::TranscriptPlain: return f(transcript_plain);
      case C::TranscriptTimestamped: return f(transcript_timestamped);
      case C::SocialTitle: return f(social_title);
      case C::SocialShortDescription: return f(social_short_description);
      case C::SocialDescription: return f(social_description);
      case C::SocialDescriptionTimestamped: return f(social_description_timestamped);
      case C::SocialHashtags: return f(social_hashtags);
      case C::RenderSignature: return f(render_signature);
      case C::CreatedAt: return f(created_at);
      case C::UpdatedAt: break;
    }
    return f(updated_at);
  }
};

struct TrovelOwnerChangeSet {
  ColumnCell<std::string> id, name;
  ColumnCell<std::optional<std::string>> avatar_url;
  ColumnCell<std::string> notes, created_at, updated_at;

  template <class F>
  decltype(auto) visit(TrovelOwnerColumn c, F&& f) {
    switch (c) {
      case TrovelOwnerColumn::Id: return f(id);
      case TrovelOwnerColumn::Name: return f(name);
      case TrovelOwnerColumn::AvatarUrl: return f(avatar_url);
      case TrovelOwnerColumn::Notes: return f(notes);
      case TrovelOwnerColumn::CreatedAt: return f(created_at);
      case TrovelOwnerColumn::UpdatedAt: break;
    }
    return f(updated_at);
  }
};

struct TrovelOwnerChannelChangeSet {
  ColumnCell<std::string> id, owner_id, platform, external_id, display_name, created_at, updated_at;

  template <class F>
  decltype(auto) visit(TrovelOwnerChannelColumn c, F&& f) {
    using C = TrovelOwnerChannelColumn;
    switch (c) {
      case C::Id: return f(id);
      case C::OwnerId: return f(owner_id);
      case C::Platform: return f(platform);
      case C::ExternalId: return f(external_id);
      case C::DisplayName: return f(display_name);
      case C::CreatedAt: return f(created_at);
      case C::UpdatedAt: break;
    }
    return f(updated_at);
  }
};

struct TrovelExportPublishChangeSet {
  ColumnCell<std::string> id, export_id, platform, status;
  ColumnCell<std::optional<std::string>> job_id, external_id, watch_url, error_message, published_at;
  ColumnCell<std::string> created_at, updated_at;

  template <class F>
  decltype(auto) visit(TrovelExportPublishColumn c, F&& f) {
    using C = TrovelExportPublishColumn;
    switch (c) {
      case C::Id: return f(id);
      case C::ExportId: return f(export_id);
      case C::Platform: return f(platform);
      case C::Status: return f(status);
      case C::JobId: return f(job_id);
      case C::ExternalId: return f(external_id);
      case C::WatchUrl: return f(watch_url);
      case C::ErrorMessage: return f(error_message);
      case C::PublishedAt: return f(published_at);
      case C::CreatedAt: return f(created_at);
      case C::UpdatedAt: break;
    }
    return f(updated_at);
  }
};

// get, take and set of any change set, addressed by its column enumeration.
template <class CS, class Col>
ValueCell get(CS& cs, Col column) {
  return cs.visit(column, [](auto& cell) { return detail::get_cell(cell); });
}
template <class CS, class Col>
ValueCell take(CS& cs, Col column) {
  return cs.visit(column, [](auto& cell) { return detail::take_cell(cell); });
}
template <class CS, class Col>
Status set(CS& cs, Col column, ColumnValue value) {
  return cs.visit(column, [&](auto& cell) { return detail::set_cell(cell, std::move(value)); });
}

// The accessors by their callers' names.
inline ValueCell local_record_active_take(LocalRecordChangeSet& c, LocalRecordColumn col) { return take(c, col); }
inline ValueCell local_project_active_get(LocalProjectChangeSet& c, LocalProjectColumn col) { return get(c, col); }
inline ValueCell local_project_active_take(LocalProjectChangeSet& c, LocalProjectColumn col) { return take(c, col); }
inline ValueCell trovel_export_active_get(TrovelExportChangeSet& c, TrovelExportColumn col) { return get(c, col); }
inline ValueCell trovel_export_active_take(TrovelExportChangeSet& c, TrovelExportColumn col) { return take(c, col); }
inline Status trovel_owner_active_set(TrovelOwnerChangeSet& c, TrovelOwnerColumn col, ColumnValue v) {
  return set(c, col, std::move(v));
}
inline ValueCell trovel_owner_channel_active_get(TrovelOwnerChannelChangeSet& c, TrovelOwnerChannelColumn col) {
  return get(c, col);
}
inline Status trovel_owner_channel_active_set(TrovelOwnerChannelChangeSet& c, TrovelOwnerChannelColumn col,
                                              ColumnValue v) {
  return set(c, col, std::move(v));
}
inline ValueCell export_publish_active_get(TrovelExportPublishChangeSet& c, TrovelExportPublishColumn col) {
  return get(c, col);
}
inline ValueCell export_publish_active_take(TrovelExportPublishChangeSet& c, TrovelExportPublishColumn col) {
  return take(c, col);
}

}  // namespace hx::storage
