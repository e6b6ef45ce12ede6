// A script that exhausts the heap stops its runtime, not the host. Its own program: the small
// heap limit is a process-wide V8 flag.

#include <gtest/gtest.h>

#include <chrono>

#include "script/runtime.h"
#include "script/scope.h"
#include "tests/support/log_capture.h"

namespace zembrit::script {
namespace {

using namespace std::chrono_literals;

TEST(ScriptOutOfMemory, StopsTheRuntimeAndTheHostGoesOn) {
  ASSERT_TRUE(initialize_process({"--max-old-space-size=48"}));
  testing::LogCapture logs;
  {
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto result = (*runtime)->run_script("[native]", "const keep = []; for (;;) keep.push(new Array(100000).fill(1.5));");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The script runtime stopped: out of memory");
    EXPECT_TRUE((*runtime)->stopped());
    EXPECT_FALSE((*runtime)->run_event_loop(1s));
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "A script ran out of memory")) << logs.text();

  // The process can start a fresh runtime afterwards.
  auto again = Runtime::create();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->run_script("[native]", "globalThis.fine = 1"));
}

}  // namespace
}  // namespace zembrit::script
