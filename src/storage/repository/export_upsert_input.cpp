#include "storage/repository/export_upsert_input.h"

#include <array>
#include <string_view>

namespace hx::storage {

namespace {

using json::Json;
using Input = TrovelExportUpsertInput;

constexpr std::string_view kExpecting = "struct TrovelExportUpsertInput";
constexpr std::string_view kExpectingLength = "struct TrovelExportUpsertInput with 19 elements";
constexpr std::size_t kFieldCount = 19;
// The array form may leave off the last field (the render signature).
constexpr std::size_t kShortestArray = 18;

template <class T>
Status put(T& target, const Json& value) {
  auto r = json::read<T>(value);
  if (!r) return fail(std::move(r.error()));
  target = std::move(*r);
  return ok();
}

struct Field {
  std::string_view key;
  bool required;
  Status (*read)(Input&, const Json&);
};

// The fields in their order: the array form's order and the order in which
// missing keys are reported.
const std::array<Field, kFieldCount> kFields = {{
    {"id", true, [](Input& in, const Json& v) { return put(in.id, v); }},
    {"clipIndex", true, [](Input& in, const Json& v) { return put(in.clip_index, v); }},
    {"formatId", true, [](Input& in, const Json& v) { return put(in.format_id, v); }},
    {"fileName", true, [](Input& in, const Json& v) { return put(in.file_name, v); }},
    {"relativePath", true, [](Input& in, const Json& v) { return put(in.relative_path, v); }},
    {"width", true, [](Input& in, const Json& v) { return put(in.width, v); }},
    {"height", true, [](Input& in, const Json& v) { return put(in.height, v); }},
    {"fileSize", true, [](Input& in, const Json& v) { return put(in.file_size, v); }},
    {"clipStartSec", false, [](Input& in, const Json& v) { return put(in.clip_start_sec, v); }},
    {"clipEndSec", false, [](Input& in, const Json& v) { return put(in.clip_end_sec, v); }},
    {"exportedAt", true, [](Input& in, const Json& v) { return put(in.exported_at, v); }},
    {"transcriptPlain", false, [](Input& in, const Json& v) { return put(in.transcript_plain, v); }},
    {"transcriptTimestamped", false, [](Input& in, const Json& v) { return put(in.transcript_timestamped, v); }},
    {"socialTitle", false, [](Input& in, const Json& v) { return put(in.social_title, v); }},
    {"socialShortDescription", false, [](Input& in, const Json& v) { return put(in.social_short_description, v); }},
    {"socialDescription", false, [](Input& in, const Json& v) { return put(in.social_description, v); }},
    {"socialDescriptionTimestamped", false,
     [](Input& in, const Json& v) { return put(in.social_description_timestamped, v); }},
    {"socialHashtags", false, [](Input& in, const Json& v) { return put(in.social_hashtags, v); }},
    {"renderSignature", false, [](Input& in, const Json& v) { return put(in.render_signature, v); }},
}};

Result<Input> read_object(const Json& object) {
  Input input;
  std::array<bool, kFieldCount> seen{};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    auto it = object.find(kFields[i].key);
    if (it == object.end()) continue;
    HX_TRY_STATUS(kFields[i].read(input, *it));
    seen[i] = true;
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].required && !seen[i]) return fail(json::missing_field(kFields[i].key));
  }
  return input;
}

Result<Input> read_array(const Json& array) {
  Input input;
  const std::size_t length = array.size();
  for (std::size_t i = 0; i < kFieldCount && i < length; ++i) {
    HX_TRY_STATUS(kFields[i].read(input, array[i]));
  }
  if (length < kShortestArray) return fail(json::invalid_length(length, kExpectingLength));
  if (length > kFieldCount) return fail(json::invalid_length(length, "fewer elements in array"));
  return input;
}

}  // namespace

Result<TrovelExportUpsertInput> read_export_upsert_input(const json::Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return fail(json::invalid_type(value, kExpecting));
}

}  // namespace hx::storage
