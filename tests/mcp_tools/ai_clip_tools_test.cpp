#include "seed.h"

namespace hx::mcp::test {
namespace {

std::string project_args(const char* project) { return std::string(R"({"projectId":")") + project + "\"}"; }

TEST(GetAiClips, AnswersTheStoredListAsStored) {
  ToolsDb t;
  seed_projects(t);
  expect_golden("get_ai_clips_alpha.json", t.ok("get_ai_clips", project_args("p-alpha")));
  // No record (and no project at all) answers an empty list.
  EXPECT_EQ(t.ok("get_ai_clips", project_args("nope")), "{\n  \"projectId\": \"nope\",\n  \"clips\": []\n}");
  t.put_ai_clips("p-beta", R"({"clips":[]})");
  EXPECT_EQ(t.error("get_ai_clips", project_args("p-beta")),
            "Invalid AI clips payload: invalid type: map, expected a sequence");
}

TEST(PatchAiClips, WritesAgainstGoldenFiles) {
  struct Case {
    const char* arguments;
    const char* golden;
  } cases[] = {
      // Labels trimmed (blank ones dropped), segments kept in input order,
      // the clip spanning the smallest start to the largest end; deleted
      // words are taken as they are.
      {R"({"projectId":"p-alpha","clips":[)"
       R"({"label":"  Hook ","segments":[{"wordStartIdx":4,"wordEndIdx":4},{"wordStartIdx":0,"wordEndIdx":1}]},)"
       R"({"label":" \t ","segments":[{"wordStartIdx":1,"wordEndIdx":3}]},)"
       R"({"label":null,"segments":[[2,2]]}]})",
       "patch_ai_clips_overwrite.json"},
      // Appended clips are numbered on from the highest stored number (6
      // here, after the stored 0 and 5), never reusing a deleted clip's
      // number; stored clips stay as read.
      {R"({"projectId":"p-alpha","mode":"append","clips":[{"label":"Next","segments":[{"wordStartIdx":0,"wordEndIdx":4}]}]})",
       "patch_ai_clips_append.json"},
      {R"({"projectId":"p-alpha","clips":[]})", "patch_ai_clips_empty_overwrite.json"},
      {R"({"projectId":"p-alpha","clips":[],"mode":{"append":null}})", "get_ai_clips_alpha.json"},
  };
  for (const auto& c : cases) {
    ToolsDb t;
    seed_projects(t);
    const std::string answer = t.ok("patch_ai_clips", c.arguments);
    expect_golden(c.golden, answer);
    // What is stored reads back as the answer.
    EXPECT_EQ(t.ok("get_ai_clips", project_args("p-alpha")), answer);
  }
}

TEST(PatchAiClips, StoresCompactRecordsWithoutAbsentMembers) {
  ToolsDb t;
  seed_projects(t);
  t.ok("patch_ai_clips", R"({"projectId":"p-alpha","clips":[{"segments":[{"wordStartIdx":0,"wordEndIdx":0}]}]})");
  EXPECT_EQ(t.record_text("trovel-clips", "p-alpha:ai"),
            R"([{"index":0,"startSec":0.4,"endSec":0.9,"segments":[{"orderIndex":0,"startSec":0.4,"endSec":0.9,)"
            R"("wordStartIdx":0,"wordEndIdx":0}]}])");
  // A first patch creates the record with its project.
  t.put_words("p-beta", R"([{"text":"one","start":2,"end":3}])");
  t.ok("patch_ai_clips",
       R"({"projectId":"p-beta","mode":"append","clips":[{"segments":[{"wordStartIdx":0,"wordEndIdx":0}]}]})");
  auto row = t.db.query_one("SELECT project_id FROM local_records WHERE record_key = 'p-beta:ai'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->text("project_id"), std::optional<std::string>("p-beta"));
}

TEST(PatchAiClips, ErrorTextsLeaveTheRecordAsItWas) {
  struct Case {
    const char* project;
    const char* clips;
    const char* mode;
    const char* text;
  } cases[] = {
      {"p-alpha", R"([{"segments":[{"wordStartIdx":3,"wordEndIdx":5}]}])", "overwrite",
       "Clip 0: word indices out of range (0..4)"},
      {"p-alpha", R"([{"segments":[{"wordStartIdx":5,"wordEndIdx":3}]}])", "overwrite",
       "Clip 0: wordEndIdx (3) < wordStartIdx (5)"},
      // Both faults: the order is reported.
      {"p-alpha", R"([{"segments":[{"wordStartIdx":9,"wordEndIdx":7}]}])", "overwrite",
       "Clip 0: wordEndIdx (7) < wordStartIdx (9)"},
      {"p-alpha", R"([{"segments":[{"wordStartIdx":0,"wordEndIdx":1}]},{"label":"x","segments":[]}])", "overwrite",
       "Clip 1 has no segments"},
      // Appending after the stored clips 0 and 5: the second new clip is clip 7.
      {"p-alpha",
       R"([{"segments":[{"wordStartIdx":0,"wordEndIdx":1}]},{"segments":[{"wordStartIdx":0,"wordEndIdx":99}]}])",
       "append", "Clip 7: word indices out of range (0..4)"},
      {"p-beta", "[]", "overwrite", "Project has no transcript. Transcribe the range in Halvex first."},
      {"p-beta", "[]", "append", "Project has no transcript. Transcribe the range in Halvex first."},
      {"p-bad-clips", R"([{"segments":[{"wordStartIdx":0,"wordEndIdx":0}]}])", "overwrite",
       "Invalid AI clips payload: invalid type: map, expected a sequence"},
      {"p-bad-clip", "[]", "append", "Invalid AI clips payload: missing field `segments`"},
      {"p-bad-words", "[]", "overwrite", "Invalid range words payload: missing field `text`"},
  };
  // A failed patch changes nothing, so one workspace serves every case.
  ToolsDb t;
  seed_projects(t);
  for (const char* id : {"p-bad-clips", "p-bad-clip", "p-bad-words"}) {
    t.add_project(id, id, "2025-01-01T00:00:00+00:00");
    t.put_words(id, R"([{"text":"w","start":0,"end":1}])");
  }
  t.put_ai_clips("p-bad-clips", R"({"0":{}})");
  t.put_ai_clips("p-bad-clip", R"([{"index":0,"startSec":0,"endSec":1}])");
  t.put_words("p-bad-words", R"([{"start":0,"end":1}])");
  for (const auto& c : cases) {
    const auto key = std::string(c.project) + ":ai";
    const auto before = t.record_text("trovel-clips", key);
    EXPECT_EQ(t.error("patch_ai_clips", std::string(R"({"projectId":")") + c.project + R"(","mode":")" + c.mode +
                                            R"(","clips":)" + c.clips + "}"),
              c.text);
    EXPECT_EQ(t.record_text("trovel-clips", key), before) << c.text;
  }
}

}  // namespace
}  // namespace hx::mcp::test
