/*
 * Checks how read_export_upsert_input turns a JSON value into a TrovelExportUpsertInput, and the
 * exact error text when it can't. The reader takes two shapes: an object with camelCase keys, or
 * an array whose elements are matched to fields by position. Most cases start from one set of
 * valid members or elements, change or extend it, and pass the parsed result to the reader.
 * Failing cases compare whole messages, so a change of wording in the reader or the JSON helpers
 * breaks them.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/repository/export_upsert_input.h"

namespace hx::storage {
namespace {

// Holds members only, with no braces and no trailing comma, so a test can wrap it in braces as it
// is or append more text that starts with a comma.
constexpr const char* kRequired =
    R"("id":"e1","clipIndex":2,"formatId":"tiktok","fileName":"a.mp4","relativePath":"exports/a.mp4",)"
    R"("width":1080,"height":1920,"fileSize":12345,"exportedAt":"2026-01-02T03:04:05.000Z")";

// EXPECT_TRUE does not stop the test: on a syntax error the failure is recorded and a default Json
// goes on to the caller.
json::Json parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text;
  return v ? *v : json::Json();
}

Result<TrovelExportUpsertInput> read_text(const std::string& text) { return read_export_upsert_input(parse(text)); }

TEST(ExportUpsertInput, ObjectWithRequiredKeysOnly) {
  auto in = read_text(std::string("{") + kRequired + "}");
  ASSERT_TRUE(in) << in.error().text;
  // The optional members stay at their defaults here, since the input names none of them.
  TrovelExportUpsertInput expected;
  expected.id = "e1";
  expected.clip_index = 2;
  expected.format_id = "tiktok";
  expected.file_name = "a.mp4";
  expected.relative_path = "exports/a.mp4";
  expected.width = 1080;
  expected.height = 1920;
  expected.file_size = 12345;
  expected.exported_at = "2026-01-02T03:04:05.000Z";
  EXPECT_EQ(*in, expected);
}

TEST(ExportUpsertInput, ObjectWithEveryKey) {
  // The unknown keys must be skipped whatever they hold: `clip_index` is a string, which would be
  // a type error if it were taken for `clipIndex`, and `extra` is nested.
  auto in = read_text(std::string("{") + kRequired +
                      R"(,"clipStartSec":3,"clipEndSec":4.25,"transcriptPlain":"p","transcriptTimestamped":"t",)"
                      R"("socialTitle":"","socialShortDescription":"s","socialDescription":"d",)"
                      R"("socialDescriptionTimestamped":"dt","socialHashtags":"#h","renderSignature":"sig",)"
                      R"("clip_index":"ignored","extra":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(in) << in.error().text;
  // The input has the integer 3, so a floating-point field also accepts whole numbers.
  EXPECT_EQ(in->clip_start_sec, 3.0);
  EXPECT_EQ(in->clip_end_sec, 4.25);
  EXPECT_EQ(in->transcript_plain, "p");
  EXPECT_EQ(in->transcript_timestamped, "t");
  // An empty string counts as present and differs from an absent title.
  EXPECT_EQ(in->social_title, "");
  EXPECT_EQ(in->social_short_description, "s");
  EXPECT_EQ(in->social_description, "d");
  EXPECT_EQ(in->social_description_timestamped, "dt");
  EXPECT_EQ(in->social_hashtags, "#h");
  EXPECT_EQ(in->render_signature, "sig");
}

TEST(ExportUpsertInput, NullOptionalsAreAbsentAndLimitsHold) {
  struct Case {
    std::string extra;  // members appended to the required ones
    std::function<void(const TrovelExportUpsertInput&)> check;
  };
  const Case cases[] = {
      {R"(,"renderSignature":null,"socialTitle":null,"clipStartSec":null)",
       [](const auto& in) {
         EXPECT_FALSE(in.render_signature);
         EXPECT_FALSE(in.social_title);
         EXPECT_FALSE(in.clip_start_sec);
       }},
      {R"(,"width":2147483647,"height":-5,"fileSize":-9223372036854775808)",
       [](const auto& in) {
         EXPECT_EQ(in.width, 2147483647);
         // The reader checks only that the number fits its type; a negative height passes through
         // unchanged.
         EXPECT_EQ(in.height, -5);
         EXPECT_EQ(in.file_size, std::numeric_limits<std::int64_t>::min());
       }},
      {R"(,"fileSize":0,"clipIndex":-2147483648,"id":"")",
       [](const auto& in) {
         EXPECT_EQ(in.file_size, 0);
         EXPECT_EQ(in.clip_index, std::numeric_limits<std::int32_t>::min());
         EXPECT_EQ(in.id, "");
       }},
  };
  for (const auto& c : cases) {
    // Later keys of the same name would be duplicates; build the object member by member instead.
    json::Json object = parse(std::string("{") + kRequired + "}");
    // substr(1) drops the leading comma, so `,"fileSize":0` is parsed as `{"fileSize":0}`.
    json::Json extra = parse("{" + c.extra.substr(1) + "}");
    // Assigning by key overwrites: `fileSize` goes from 12345 to 0 while the other required
    // members keep their values.
    for (auto it = extra.begin(); it != extra.end(); ++it) object[it.key()] = it.value();
    auto in = read_export_upsert_input(object);
    ASSERT_TRUE(in) << c.extra << ": " << in.error().text;
    c.check(*in);
  }
}

TEST(ExportUpsertInput, ObjectErrors) {
  struct Case {
    std::string replace_key;  // member set on top of the required ones (or removed with a null json)
    std::string value;
    std::string error;
  };
  // Integer fields go by the kind of number as well as its value: 1080.0 and 1e3 are whole but
  // parse as floating point, so they are refused. 2147483648 is one above the largest i32, and
  // 9223372036854775808 one above the largest i64.
  const Case cases[] = {
      {"width", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"width", "1080.0", "invalid type: floating point `1080.0`, expected i32"},
      {"fileSize", "1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"fileSize", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"fileName", "null", "invalid type: null, expected a string"},
      {"id", "5", "invalid type: integer `5`, expected a string"},
      {"clipStartSec", "\"3\"", "invalid type: string \"3\", expected f64"},
      {"socialTitle", "true", "invalid type: boolean `true`, expected a string"},
      {"renderSignature", "[]", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    json::Json object = parse(std::string("{") + kRequired + "}");
    // A parsed null is stored as the member's value and the key stays, which is why `fileName`
    // gives an invalid type and not a missing field.
    object[c.replace_key] = parse(c.value);
    auto in = read_export_upsert_input(object);
    ASSERT_FALSE(in) << c.replace_key << "=" << c.value;
    EXPECT_EQ(in.error().text, c.error) << c.replace_key << "=" << c.value;
  }

  // Missing keys are reported in field order; snake_case keys are not keys of the input.
  json::Json object = parse(std::string("{") + kRequired + "}");
  // Two required keys are now gone. The first read names only `clipIndex`; once that is put back,
  // the second read gets as far as `exportedAt`.
  object.erase("clipIndex");
  object["clip_index"] = 2;
  object.erase("exportedAt");
  auto in = read_export_upsert_input(object);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text, "missing field `clipIndex`");
  object["clipIndex"] = 2;
  in = read_export_upsert_input(object);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text, "missing field `exportedAt`");
}

TEST(ExportUpsertInput, ArrayForm) {
  // Every field but the last, `renderSignature`, in the order the array form expects. `exportedAt`
  // is the eleventh element, after the two clip times, unlike its place in kRequired.
  const std::string first18 =
      R"("e1",2,"tiktok","a.mp4","exports/a.mp4",1080,1920,12345,null,7.5,"2026-01-02",null,"t","T","S","D","DT","#h")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Only the nineteenth element may be left out: 18 and 19 elements read, 17 and 20 fail. Elements
  // are read in order, so in `["e1","2"]` the wrong type of the second is reported before the
  // array is found too short.
  const Case cases[] = {
      {"[" + first18 + "]", ""},
      {"[" + first18 + ",\"sig\"]", ""},
      {"[" + first18 + ",null]", ""},
      {R"(["e1",2,"tiktok","a.mp4","exports/a.mp4",1080,1920,12345,null,7.5,"2026-01-02",null,"t","T","S","D","DT"])",
       "invalid length 17, expected struct TrovelExportUpsertInput with 19 elements"},
      {"[" + first18 + ",\"sig\",1]", "invalid length 20, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct TrovelExportUpsertInput with 19 elements"},
      {R"(["e1","2"])", "invalid type: string \"2\", expected i32"},
      {R"([null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto in = read_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(in) << c.text << ": " << in.error().text;
      EXPECT_EQ(in->id, "e1");
      EXPECT_EQ(in->clip_end_sec, 7.5);
      EXPECT_FALSE(in->clip_start_sec);
      EXPECT_FALSE(in->transcript_plain);
      EXPECT_EQ(in->social_hashtags, "#h");
    } else {
      ASSERT_FALSE(in) << c.text;
      EXPECT_EQ(in.error().text, c.error) << c.text;
    }
  }
  // The table's shared checks skip the nineteenth element: given, it is the signature; left out,
  // the signature is absent.
  EXPECT_EQ(read_text("[" + first18 + ",\"sig\"]")->render_signature, "sig");
  EXPECT_FALSE(read_text("[" + first18 + "]")->render_signature);
}

TEST(ExportUpsertInput, OtherValuesAreRefusedWhole) {
  for (const char* text : {"null", "\"e1\"", "5", "true"}) {
    auto in = read_text(text);
    ASSERT_FALSE(in) << text;
    EXPECT_EQ(in.error().text, json::invalid_type(parse(text), "struct TrovelExportUpsertInput")) << text;
  }
  // The loop builds its expected text with json::invalid_type; this literal pins the wording
  // itself.
  EXPECT_EQ(read_text("\"x\"").error().text, "invalid type: string \"x\", expected struct TrovelExportUpsertInput");
}

}  // namespace
}  // namespace hx::storage
