#pragma once
// Skipping a test whose peer (a daemon, a tool) or machine facility is missing. With CI=true a
// missing peer is a missing install step, so the test fails instead: it cannot turn a run green.
//
//   if (!have_avahi) ZEMBRIT_SKIP_WITHOUT_PEER() << "needs avahi-daemon";

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace zembrit::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace zembrit::testing

#define ZEMBRIT_SKIP_WITHOUT_PEER()                                                                      \
  return GTEST_MESSAGE_(::zembrit::testing::running_in_ci() ? "CI=true, so a missing peer fails the test" \
                                                            : "",                                        \
                        ::zembrit::testing::running_in_ci() ? ::testing::TestPartResult::kFatalFailure   \
                                                            : ::testing::TestPartResult::kSkip)
