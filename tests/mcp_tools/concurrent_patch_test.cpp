/*
 * Runs two servers with separate database objects over the same file, each calling patch_ai_clips
 * from its own thread, then reads the clips back once both threads have joined. An append has to
 * read the stored list, number the new clip and write the list, so a lost update would show up as
 * a missing label or a repeated number.
 */
#include <set>
#include <thread>

#include "seed.h"

#include "mcp/ai_clips.h"

namespace hx::mcp::test {
namespace {

// Two programs (two pools on one file) appending AI clips to one project at
// the same time: every clip arrives and the numbers stay distinct.
TEST(ConcurrentPatch, TwoWritersLoseNoClip) {
  ToolsDb t;
  seed_projects(t);
  t.put_ai_clips("p-alpha", "[]");
  storage::Database second_db = open_db(t.dir / "trovel.sqlite3");
  McpServer second(second_db);
  constexpr int kPerWriter = 25;

  auto writer = [](const McpServer& server, char name) {
    Session session;
    for (int i = 0; i < kPerWriter; ++i) {
      json::Json args = json::Json::parse(
          R"({"projectId":"p-alpha","mode":"append","clips":[{"segments":[{"wordStartIdx":0,"wordEndIdx":4}]}]})");
      args["clips"][0]["label"] = std::string(1, name) + std::to_string(i);
      auto answer = handle_mcp_request(
          server.router(), Request{json::Json(i), "tools/call", {{"name", "patch_ai_clips"}, {"arguments", args}}},
          session);
      // A fatal assertion leaves only this lambda; the thread then ends early and the size check
      // after the joins fails too.
      ASSERT_TRUE(answer);
      ASSERT_FALSE((*answer)["isError"].get<bool>()) << (*answer)["content"][0]["text"];
    }
  };
  std::thread a(writer, std::cref(t.server), 'A');
  std::thread b(writer, std::cref(second), 'B');
  a.join();
  b.join();

  auto clips = read_ai_clips(t.db, "p-alpha");
  ASSERT_TRUE(clips) << clips.error().text;
  ASSERT_EQ(clips->size(), 2u * kPerWriter);
  std::set<std::string> labels;
  std::set<std::uint64_t> numbers;
  for (const auto& c : *clips) {
    labels.insert(c.label.value_or(""));
    numbers.insert(c.index);
  }
  EXPECT_EQ(labels.size(), 2u * kPerWriter);
  EXPECT_EQ(numbers.size(), 2u * kPerWriter);
  // Fifty distinct numbers with 49 as the highest leave no gap from 0.
  EXPECT_EQ(*numbers.rbegin(), 2u * kPerWriter - 1);
}

}  // namespace
}  // namespace hx::mcp::test
