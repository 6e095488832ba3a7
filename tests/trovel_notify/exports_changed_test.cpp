// The export-change notice: its JSON text, reading a posted notice, and the
// emission through the application's event sink.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording_sink.h"
#include "trovel/exports_notify/exports_changed.h"

namespace hx::trovel {
namespace {

using json::Json;

// Absent ids are written as null and not left out, so a listener finds all three keys in every
// notice. The text is compared as a string, which makes the key order part of the contract.
TEST(ExportsChangedEvent, SerializesEveryKeyInFieldOrder) {
  struct Case {
    TrovelExportsChangedEvent event;
    std::string text;
  };
  // The last case covers escaping: the quote, the backslash and the newline each become a
  // two-character escape, and an empty reason is still written.
  const std::vector<Case> cases = {
      {{"p1", "e1", "upsert"}, R"({"projectId":"p1","exportId":"e1","reason":"upsert"})"},
      {{std::nullopt, "e2", "publish"}, R"({"projectId":null,"exportId":"e2","reason":"publish"})"},
      {{std::nullopt, std::nullopt, "mcp"}, R"({"projectId":null,"exportId":null,"reason":"mcp"})"},
      {{"a\"b", "c\\d\n", ""}, R"({"projectId":"a\"b","exportId":"c\\d\n","reason":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_exports_changed_event(c.event), c.text);
}

// A notice may be an object or an array in field order. Only the reason is required and it may be
// any string; an id left out reads the same as null, and unknown keys are ignored.
TEST(ExportsChangedEvent, ReadsPostedNotices) {
  struct Case {
    std::string body;
    // When empty, the body must be refused with exactly the text in error; when set, error is not
    // looked at.
    std::optional<TrovelExportsChangedEvent> event;
    std::string error;
  };
  // The array form needs exactly three elements, and too few and too many give different texts. An
  // optional id still has its type checked when present, so exportId 7 is refused although null
  // would pass.
  const std::vector<Case> cases = {
      {R"({"projectId":"p","exportId":"e","reason":"mcp"})", TrovelExportsChangedEvent{"p", "e", "mcp"}, ""},
      {R"({"reason":"mcp"})", TrovelExportsChangedEvent{std::nullopt, std::nullopt, "mcp"}, ""},
      {R"({"projectId":null,"exportId":null,"reason":"x","extra":[1]})",
       TrovelExportsChangedEvent{std::nullopt, std::nullopt, "x"}, ""},
      {R"({"projectId":"p","reason":"renamed by hand"})",
       TrovelExportsChangedEvent{"p", std::nullopt, "renamed by hand"}, ""},
      {R"(["p",null,"delete"])", TrovelExportsChangedEvent{"p", std::nullopt, "delete"}, ""},
      {R"({"projectId":"p","exportId":"e"})", std::nullopt, "missing field `reason`"},
      {R"({"reason":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"reason":"x","exportId":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"(["p","e"])", std::nullopt, "invalid length 2, expected struct TrovelExportsChangedEvent with 3 elements"},
      {R"(["p","e","r","s"])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"("mcp")", std::nullopt, "invalid type: string \"mcp\", expected struct TrovelExportsChangedEvent"},
  };
  for (const auto& c : cases) {
    // Each body must be valid JSON, so that a refusal comes from the reader and not from the
    // parser.
    auto value = json::parse(c.body);
    ASSERT_TRUE(value) << c.body;
    auto read = read_exports_changed_event(*value);
    if (c.event) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().text;
      EXPECT_EQ(*read, *c.event) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().text, c.error) << c.body;
    }
  }
}

TEST(ExportsChangedEvent, EmitsTheNamedEventWithTheNoticeAsPayload) {
  auto sink = std::make_shared<test::RecordingSink>();
  // The two calls cover both ways to pass a sink, as a shared pointer and as a plain one.
  emit_exports_changed(sink, {std::nullopt, "e9", "publish"});
  emit_exports_changed(sink.get(), {"p1", "e1", "patch_social"});

  // Read without waiting: emission happens on the calling thread, so both events are recorded by
  // now and in call order.
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "trovel-exports-changed");
  EXPECT_EQ(events[0].payload, Json::parse(R"({"projectId":null,"exportId":"e9","reason":"publish"})"));
  // States outright that the null id is a present key.
  EXPECT_TRUE(events[0].payload.contains("projectId"));
  EXPECT_EQ(events[1].payload, Json::parse(R"({"projectId":"p1","exportId":"e1","reason":"patch_social"})"));
}

// A notice is best effort: neither an absent sink nor an exception thrown by one may reach the
// code that changed the export.
TEST(ExportsChangedEvent, EmissionWithoutASinkOrWithAFailingSinkIsQuiet) {
  class ThrowingSink : public platform::EventSink {
   public:
    void emit(std::string_view, const json::Json&) override { throw std::runtime_error("no web view"); }
  };
  emit_exports_changed(std::shared_ptr<platform::EventSink>{}, {"p", "e", "upsert"});
  emit_exports_changed(static_cast<platform::EventSink*>(nullptr), {"p", "e", "upsert"});
  ThrowingSink throwing;
  emit_exports_changed(&throwing, {"p", "e", "upsert"});
  // Getting here is the result, since an exception escaping from any of the calls would fail the
  // test.
  SUCCEED();
}

}  // namespace
}  // namespace hx::trovel
