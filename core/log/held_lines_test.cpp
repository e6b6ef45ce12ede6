/*
 * Checks that lines logged under HeldLines on a helper thread appear only when replayed, in replay
 * order, and carry the replaying thread's spans.
 */
#include "log/held_lines.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/log_capture.h"

namespace zembrit::log {
namespace {

TEST(HeldLines, ComeOutWhereTheyAreReplayedWithThatThreadsSpans) {
  testing::LogCapture logs;
  std::vector<Record> held_lines;
  std::thread helper([&] {
    HeldLines held;
    info("zembrit::test", "ahead {}", 1);
    {
      HeldLines inner;  // nested: keeps its own line (never taken here), then the outer holds again
      info("zembrit::test", "inner");
    }
    warn("zembrit::test", "ahead {}", 2);
    held_lines = held.take();
  });
  helper.join();
  info("zembrit::test", "before");
  // Nothing from the helper has been written yet; the held lines wait in held_lines.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"before"});
  {
    Span span{"job", {{"id", "7"}}};
    replay(std::move(held_lines));
  }
  info("zembrit::test", "after");
  // "inner" never appears because its HeldLines ended without take. Each replayed line picks up
  // the "job" span open at replay, and "after" comes after the span has closed.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"before", "ahead 1", "ahead 2", "after"}));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].level, Level::Warn);
  EXPECT_EQ(records[1].spans, std::vector<std::string>{"job"});
  EXPECT_TRUE(records[3].spans.empty());
}

}  // namespace
}  // namespace zembrit::log
