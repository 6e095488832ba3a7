// The relay of posted notices: order, the bounded queue, and the
// process-wide relay before and after it is started.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "recording_sink.h"
#include "support/log_capture.h"
#include "trovel/exports_notify/exports_relay.h"

namespace hx::trovel {
namespace {

using json::Json;

std::vector<std::string> reasons(const std::vector<test::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.payload.at("reason").get<std::string>());
  return out;
}

using test::LogCapture;

TEST(ExportsChangedRelay, EmitsNoticesInTheOrderTheyWereQueued) {
  auto sink = std::make_shared<test::RecordingSink>();
  auto relay = ExportsChangedRelay::create(sink);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("r" + std::to_string(i));
    ASSERT_TRUE(relay->relay({"p", "e" + std::to_string(i), sent.back()}));
  }
  const auto events = sink->wait_for(sent.size());
  EXPECT_EQ(reasons(events), sent);
  for (const auto& e : events) EXPECT_EQ(e.name, "trovel-exports-changed");
}

TEST(ExportsChangedRelay, AFullQueueDropsNoticesWithAWarnLineAndNeverWaits) {
  LogCapture log;
  auto sink = std::make_shared<test::RecordingSink>();
  sink->close_gate();
  auto relay = ExportsChangedRelay::create(sink, 2);

  // The first notice is taken by the drain task, which is then held inside
  // the sink; two more fill the queue and the fourth finds it full.
  ASSERT_TRUE(relay->relay({"p", "e", "first"}));
  for (int i = 0; i < 200 && relay->queued() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(relay->queued(), 0u);
  EXPECT_TRUE(relay->relay({"p", "e", "second"}));
  EXPECT_TRUE(relay->relay({"p", "e", "third"}));
  EXPECT_FALSE(relay->relay({"p", "e", "dropped"}));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[app_lib::trovel::exports_notify][WARN] Dropped trovel exports changed notice (dropped): "
                          "relay queue is full"),
            std::string::npos)
      << lines[0];

  sink->open_gate();
  EXPECT_EQ(reasons(sink->wait_for(3)), (std::vector<std::string>{"first", "second", "third"}));
}

// The process-wide relay is one per process, so its whole life is one test.
TEST(ExportsChangedRelayGlobal, DropsEarlyNoticesAndKeepsTheFirstRelay) {
  auto first = std::make_shared<test::RecordingSink>();
  auto second = std::make_shared<test::RecordingSink>();

  relay_exports_changed({"p", "e", "before start"});

  spawn_exports_changed_relay(first);
  relay_exports_changed({"p", "e", "one"});
  spawn_exports_changed_relay(second);
  relay_exports_changed({std::nullopt, std::nullopt, "two"});
  relay_exports_changed({"p", "e3", "three"});

  const auto events = first->wait_for(3);
  EXPECT_EQ(reasons(events), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(events[1].payload, Json::parse(R"({"projectId":null,"exportId":null,"reason":"two"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(first->events().size(), 3u);
  EXPECT_TRUE(second->events().empty());
}

}  // namespace
}  // namespace hx::trovel
