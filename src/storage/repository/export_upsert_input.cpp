#include "storage/repository/export_upsert_input.h"

#include <array>
#include <string_view>

#include "storage/repository/input_fields.h"

namespace hx::storage {

namespace {

using json::Json;
using Input = TrovelExportUpsertInput;

constexpr std::string_view kExpecting = "struct TrovelExportUpsertInput";
constexpr std::string_view kExpectingLength = "struct TrovelExportUpsertInput with 19 elements";
constexpr std::size_t kFieldCount = 19;
// The array form may leave off the last field (the render signature).
constexpr std::size_t kShortestArray = 18;

using Field = repo::InputField<Input>;
using repo::read_into;

// The fields in their order: the array form's order and the order in which
// missing keys are reported.
const std::array<Field, kFieldCount> kFields = {{
    {"id", true, [](Input& in, const Json& v) { return read_into(in.id, v); }},
    {"clipIndex", true, [](Input& in, const Json& v) { return read_into(in.clip_index, v); }},
    {"formatId", true, [](Input& in, const Json& v) { return read_into(in.format_id, v); }},
    {"fileName", true, [](Input& in, const Json& v) { return read_into(in.file_name, v); }},
    {"relativePath", true, [](Input& in, const Json& v) { return read_into(in.relative_path, v); }},
    {"width", true, [](Input& in, const Json& v) { return read_into(in.width, v); }},
    {"height", true, [](Input& in, const Json& v) { return read_into(in.height, v); }},
    {"fileSize", true, [](Input& in, const Json& v) { return read_into(in.file_size, v); }},
    {"clipStartSec", false, [](Input& in, const Json& v) { return read_into(in.clip_start_sec, v); }},
    {"clipEndSec", false, [](Input& in, const Json& v) { return read_into(in.clip_end_sec, v); }},
    {"exportedAt", true, [](Input& in, const Json& v) { return read_into(in.exported_at, v); }},
    {"transcriptPlain", false, [](Input& in, const Json& v) { return read_into(in.transcript_plain, v); }},
    {"transcriptTimestamped", false, [](Input& in, const Json& v) { return read_into(in.transcript_timestamped, v); }},
    {"socialTitle", false, [](Input& in, const Json& v) { return read_into(in.social_title, v); }},
    {"socialShortDescription", false,
     [](Input& in, const Json& v) { return read_into(in.social_short_description, v); }},
    {"socialDescription", false, [](Input& in, const Json& v) { return read_into(in.social_description, v); }},
    {"socialDescriptionTimestamped", false,
     [](Input& in, const Json& v) { return read_into(in.social_description_timestamped, v); }},
    {"socialHashtags", false, [](Input& in, const Json& v) { return read_into(in.social_hashtags, v); }},
    {"renderSignature", false, [](Input& in, const Json& v) { return read_into(in.render_signature, v); }},
}};

Result<Input> read_array(const Json& array) {
  Input input;
  const std::size_t length = array.size();
  HX_TRY_STATUS(repo::read_fields_from_array(input, array, kFields));
  if (length < kShortestArray) return fail(json::invalid_length(length, kExpectingLength));
  if (length > kFieldCount) return fail(json::invalid_length(length, "fewer elements in array"));
  return input;
}

}  // namespace

Result<TrovelExportUpsertInput> read_export_upsert_input(const json::Json& value) {
  if (value.is_object()) return repo::read_fields_from_object(value, kFields);
  if (value.is_array()) return read_array(value);
  return fail(json::invalid_type(value, kExpecting));
}

}  // namespace hx::storage
