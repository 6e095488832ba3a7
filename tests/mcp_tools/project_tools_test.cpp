/*
 * Tests the project listing, the transcript tool and the formatting of cues. The listing derives
 * its flags from the stored word and clip records, so the tests replace those records and check
 * that later calls follow, and that a malformed one is reported only by pages that include it. The
 * transcript tests go from stored words, in object or array form, to text with deleted words left
 * out and a time stamp before each kept one.
 */
#include "seed.h"

#include "mcp/ai_clips.h"

namespace hx::mcp::test {
namespace {

TEST(ListProjects, PagesAgainstGoldenFiles) {
  ToolsDb t;
  seed_projects(t);
  struct Case {
    const char* arguments;
    const char* golden;
  } cases[] = {
      {"", "list_projects_default.json"},             // no arguments: skip 0, rows 20
      {R"({"rows":0})", "list_projects_rows0.json"},  // 0 asks for one
      {R"({"rows":1,"skip":1,"other":"ignored"})", "list_projects_page2.json"},
      {R"({"skip":3})", "list_projects_skip_total.json"},
  };
  // A skip of 3 equals the number of listed projects, since p-studio is of another type, so that
  // page has no items left to show.
  for (const auto& c : cases) expect_golden(c.golden, t.ok("list_projects", c.arguments));
}

TEST(ListProjects, AMalformedRecordFailsOnlyThePagesThatHoldIt) {
  ToolsDb t;
  seed_projects(t);
  // p-gamma is the oldest of the three listed projects, so a page of two stops before it and still
  // succeeds.
  t.put_ai_clips("p-gamma", R"({"index":0})");
  EXPECT_EQ(t.error("list_projects", "{}"), "Invalid AI clips payload: invalid type: map, expected a sequence");
  EXPECT_FALSE(t.call("list_projects", R"({"rows":2})").is_error);
  // p-beta is on that first page, so the same request now fails.
  t.put_words("p-beta", R"([{"text":"x","start":"0","end":1}])");
  EXPECT_EQ(t.error("list_projects", R"({"rows":2})"),
            "Invalid range words payload: invalid type: string \"0\", expected f64");
}

// A listing reads each record anew once its text changes, also back to a
// text it has read before.
TEST(ListProjects, FollowsChangedRecords) {
  ToolsDb t;
  seed_projects(t);
  auto has_transcript = [&](const std::string& id) {
    auto listed = json::Json::parse(t.ok("list_projects", R"({"rows":50})"));
    for (const auto& item : listed["items"]) {
      if (item["projectId"] == id) return item["hasTranscript"].get<bool>();
    }
    // Reported as a failure of its own, since the false returned below would otherwise pass for a
    // project without a transcript.
    ADD_FAILURE() << id << " not listed";
    return false;
  };
  const std::string words = R"([{"text":"a","start":0,"end":1}])";
  // The last step repeats the first text after an error, so neither the failure nor an older
  // result may stick to the record.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {words, "true"}, {"[]", "false"}, {R"([{"text":"a","start":"0","end":1}])", "error"}, {words, "true"}};
  for (const auto& [payload, expected] : steps) {
    t.put_words("p-beta", payload);
    if (expected == "error") {
      EXPECT_EQ(t.error("list_projects", R"({"rows":50})"),
                "Invalid range words payload: invalid type: string \"0\", expected f64");
    } else {
      EXPECT_EQ(has_transcript("p-beta"), expected == "true") << payload;
    }
  }
}

TEST(GetProjectTranscript, AnswersAgainstGoldenFiles) {
  ToolsDb t;
  seed_projects(t);
  // A transcript whose project is not a clip project answers with no name.
  t.put_record("trovel-range-words", "orphan", "", R"([["Hi",0.0,0.5],["there",65,66.5,false]])");
  struct Case {
    const char* project;
    const char* golden;
  } cases[] = {
      {"p-alpha", "get_project_transcript_alpha.json"},
      {"p-gamma", "get_project_transcript_all_deleted.json"},
      {"orphan", "get_project_transcript_orphan.json"},
  };
  for (const auto& c : cases) {
    expect_golden(c.golden, t.ok("get_project_transcript", std::string(R"({"projectId":")") + c.project + "\"}"));
  }
}

TEST(GetProjectTranscript, ErrorTexts) {
  ToolsDb t;
  seed_projects(t);
  t.put_record("trovel-range-words", "p-bad", "", R"({"text":"x"})");
  t.put_record("trovel-range-words", "p-short", "", R"([{"text":"x","start":0}])");
  t.put_record("trovel-range-words", "p-array", "", R"([["x",0]])");
  t.put_record("trovel-range-words", "p-dup", "", R"([{"text":"a","text":"b","start":0,"end":1}])");
  // p-beta exists without words and nope does not exist at all, yet both give the same advice. In
  // array form a word needs four elements, the last being the deleted flag, so a pair is refused
  // by its length.
  struct Case {
    const char* project;
    const char* text;
  } cases[] = {
      {"p-beta", "No transcript for project p-beta. Open the project in Preview & customize after transcription."},
      {"nope", "No transcript for project nope. Open the project in Preview & customize after transcription."},
      {"p-bad", "Invalid range words payload: invalid type: map, expected a sequence"},
      {"p-short", "Invalid range words payload: missing field `end`"},
      {"p-array", "Invalid range words payload: invalid length 2, expected struct WordCue with 4 elements"},
      {"p-dup", "Invalid range words payload: duplicate field `text`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.error("get_project_transcript", std::string(R"({"projectId":")") + c.project + "\"}"), c.text);
  }
}

// Fractions are cut off, not rounded: 59.999 stays at 0:59, and 4535.9 becomes 4535 seconds, which
// is 75 minutes and 35 seconds. Minutes do not roll over into hours. Negative and NaN starts count
// as 0, and 1e30 is held at the largest u64, 18446744073709551615, which leaves 15 seconds after
// division by 60.
TEST(TimestampedCue, StampsTheStartAsMinutesAndSeconds) {
  struct Case {
    double start;
    const char* cue;
  } cases[] = {
      {0.4, "[0:00] w"},
      {59.999, "[0:59] w"},
      {60.0, "[1:00] w"},
      {-2.5, "[0:00] w"},
      {4535.9, "[75:35] w"},
      {std::nan(""), "[0:00] w"},
      {1e30, "[307445734561825860:15] w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamped_cue(WordCue{"w", c.start, c.start + 1, false}), c.cue) << c.start;
  }
  // A deleted word has no cue at all, which differs from an empty one: the joined transcript below
  // gets no extra blank where "world" was.
  EXPECT_EQ(format_timestamped_cue(WordCue{"w", 1, 2, true}), std::nullopt);
  EXPECT_EQ(
      timestamped_transcript({{"Hello", 0.4, 1, false}, {"world", 61.2, 62, true}, {"again", 4535.9, 4536, false}}),
      "[0:00] Hello [75:35] again");
  EXPECT_EQ(timestamped_transcript({{"x", 1, 2, true}}), "");
}

}  // namespace
}  // namespace hx::mcp::test
