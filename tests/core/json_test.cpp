/*
 * Pins down the JSON layer's exact behaviour: what parses, how values are written, and the wording
 * and kind of each error. Text goes through parse into a sorted or an ordered document, and dump
 * or pretty turns it back into text. Typed reading comes on top: read converts one value, Fields
 * picks members out of an object, and ArgReader does the same for command arguments while adding
 * the command and key to the message. Error texts are compared whole, so a change of wording fails
 * here.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

namespace hx::json {
namespace {

// Gives depth opening brackets followed by as many closing ones: nested(3) is [[[]]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, AcceptsDocumentsAndKeepsValues) {
  auto v = parse(R"({"b":1,"a":[true,null,1.5,"x"]})");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(dump(*v), R"({"a":[true,null,1.5,"x"],"b":1})");  // free-form: ascending keys
}

// Columns count from 1 and point at the offending character: in "[1,2] x" the x is the seventh.
// Empty input has no such character and reports column 0. A newline starts the column again, so
// the ? on the third line is at column 1.
TEST(JsonParse, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"}, {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"{\"a\":{\"b\":1,\"b\":1}}", "duplicate field `b`"}, {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{\"a\":}", "expected value at line 1 column 6"},    {"[1,\n2,\n?]", "expected value at line 3 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text, c.error) << c.text;
    EXPECT_EQ(v.error().kind, ErrorKind::invalid_input) << c.text;
  }
}

// With the check turned off, the later of two equal keys wins.
TEST(JsonParse, DuplicatesAllowedWhenAsked) {
  auto v = parse(R"({"a":1,"a":2})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

// 127 open arrays are the most either parser takes; one more is an error, not a deeper recursion.
TEST(JsonParse, NestingLimitIs127) {
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
  EXPECT_TRUE(parse_ordered(nested(127)));
  EXPECT_FALSE(parse_ordered(nested(128)));
}

// A whole floating-point number keeps its ".0", so it reads back as floating point, and NaN, which
// JSON cannot express, is written as null.
TEST(JsonDump, CompactFormsOfNumbersAndOrder) {
  Ordered rec;
  rec["z"] = 3.0;
  rec["a"] = 0.1;
  rec["n"] = std::nan("");
  rec["i"] = 7;
  EXPECT_EQ(dump(rec), R"({"z":3.0,"a":0.1,"n":null,"i":7})");  // fixed record: field order
  EXPECT_EQ(pretty(Ordered{{"a", 1}}), "{\n  \"a\": 1\n}");
}

// The message quotes the value as JSON would write it, so a quote inside a string is escaped,
// while maps and sequences are named without their contents.
TEST(JsonRead, MessagesNameTheFoundValue) {
  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {Json("x\"y"), "invalid type: string \"x\\\"y\", expected a boolean"},
      {Json(5), "invalid type: integer `5`, expected a boolean"},
      {Json(1.5), "invalid type: floating point `1.5`, expected a boolean"},
      {Json(1920.0), "invalid type: floating point `1920.0`, expected a boolean"},
      {Json(nullptr), "invalid type: null, expected a boolean"},
      {Json::object(), "invalid type: map, expected a boolean"},
      {Json::array(), "invalid type: sequence, expected a boolean"},
      {Json(false), ""},
  };
  // An empty error text marks the row that must be read successfully.
  for (const auto& c : cases) {
    auto r = read<bool>(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// Two failures are kept apart: an integer outside the target's range is an invalid value, while a
// floating-point number is an invalid type for an integer even when it is whole, as 1.0 is. The
// other direction is allowed: the integer 3 reads as the double 3.0.
TEST(JsonRead, IntegerBounds) {
  EXPECT_EQ(*read<std::int32_t>(Json(2147483647)), 2147483647);
  EXPECT_EQ(read<std::int32_t>(Json(2147483648LL)).error().text, "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read<std::int32_t>(Json(-2147483649LL)).error().text, "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read<std::uint32_t>(Json(-1)).error().text, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read<std::int64_t>(Json(1.0)).error().text, "invalid type: floating point `1.0`, expected i64");
  // This is the largest unsigned 64-bit number. It must be reported as itself and not wrap to -1.
  EXPECT_EQ(read<std::int64_t>(Json(18446744073709551615ULL)).error().text,
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_DOUBLE_EQ(*read<double>(Json(3)), 3.0);
  auto bytes = read<std::vector<std::uint8_t>>(Json::parse("[0,255]"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 2u);
  // Each element is checked against the element type, so one 256 fails the whole vector.
  EXPECT_EQ(read<std::vector<std::uint8_t>>(Json::parse("[0,256]")).error().text,
            "invalid value: integer `256`, expected u8");
}

TEST(JsonFields, RequiredOptionalAndUnknownMembers) {
  auto doc = Json::parse(R"({"name":"a","count":null,"extra":1})");
  auto f = Fields::of(doc, "struct Thing");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->req<std::string>("name"), "a");
  // An optional member that is null and one that is absent both give an empty optional, not an
  // error.
  EXPECT_FALSE(f->opt<std::int64_t>("count")->has_value());
  EXPECT_FALSE(f->opt<std::int64_t>("absent")->has_value());
  // Member names are matched by case, so "Name" does not find "name".
  EXPECT_EQ(f->req<std::string>("Name").error().text, "missing field `Name`");
  // A missing member is told apart from one that cannot be read.
  EXPECT_EQ(f->req<std::string>("Name").error().kind, ErrorKind::not_found);
  EXPECT_EQ(f->req<std::string>("extra").error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(Fields::of(Json("s"), "struct Thing").error().text, "invalid type: string \"s\", expected struct Thing");
}

TEST(JsonArgs, RouterTexts) {
  auto args = Json::parse(R"({"projectId":"p","force":"yes","n":null})");
  ArgReader reader("extract_trovel_studio_thumbnails", &args);
  EXPECT_EQ(*reader.req<std::string>("projectId"), "p");
  EXPECT_EQ(reader.req<std::string>("videoFileName").error().text,
            "invalid args `videoFileName` for command `extract_trovel_studio_thumbnails`: command "
            "extract_trovel_studio_thumbnails missing required key videoFileName");
  EXPECT_EQ(reader.opt<bool>("force").error().text,
            "invalid args `force` for command `extract_trovel_studio_thumbnails`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(reader.opt<bool>("force").error().kind, ErrorKind::invalid_input);
  EXPECT_FALSE(reader.opt<bool>("n")->has_value());
  EXPECT_FALSE(reader.opt<bool>("missing")->has_value());

  // A null argument pointer stands for a call that carried raw bytes, which has no keys to look up
  // and so gets a message of its own.
  ArgReader raw("write_trovel_project_data_file", nullptr);
  EXPECT_EQ(raw.req<std::string>("projectId").error().text,
            "invalid args `projectId` for command `write_trovel_project_data_file`: command "
            "write_trovel_project_data_file expected a value for key projectId but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace hx::json
