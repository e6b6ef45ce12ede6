/*
 * Checks how single filter directives are parsed and what the program's filter lets through.
 * parse_directive turns one entry into a Directive or nullopt. Filter::for_program builds a filter
 * from a ZEMBRIT_LOG value, and enabled(level, target) gives the verdict. The lower tests drive
 * Filter directly through add_directives, level_for and from_environment.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

namespace zembrit::log {
namespace {

// The cases expect surrounding spaces to be trimmed, including around "=", level names to match in
// any case, and a target with no "=" to get Trace. An empty text, a bracketed target, an unknown
// level or a second "=" must give nullopt.
TEST(ParseDirective, Forms) {
  struct Case {
    std::string_view text;
    std::optional<Directive> want;
  };
  const Case cases[] = {
      {"info", Directive{"", Level::Info}},
      {" WARN ", Directive{"", Level::Warn}},
      {"zembrit::database=trace", Directive{"zembrit::database", Level::Trace}},
      {"zembrit::ops = Error", Directive{"zembrit::ops", Level::Error}},
      {"zembrit::ops", Directive{"zembrit::ops", Level::Trace}},
      {"asio=off", Directive{"asio", Level::Off}},
      {"zembrit=4", Directive{"zembrit", Level::Debug}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"zembrit=loud", std::nullopt},
      {"=debug", std::nullopt},
      {"zembrit[on_created]=debug", std::nullopt},
      {"a=b=c", std::nullopt},
  };
  // The failure message quotes the input, so the blank and whitespace-only cases can be told
  // apart.
  for (const auto& c : cases) EXPECT_EQ(parse_directive(c.text), c.want) << "'" << c.text << "'";
}

// What the program's filter (ZEMBRIT_LOG directives, then "debug", then the silenced libraries)
// lets through.
TEST(ProgramFilter, TableOfCases) {
  struct Case {
    std::string_view env;
    std::string_view target;
    Level level;
    bool passes;
  };
  // Worked case: "zembrit=info,zembrit::ops=trace" with zembrit::database at Debug fails. The
  // default "debug" only replaces the bare level, and zembrit=info is the more specific match.
  // Targets match by whole "::" segments, so zembrit::executor does not cover zembrit::executorx.
  const Case cases[] = {
      // No variable: debug and above for the system, trace not.
      {"", "zembrit::database", Level::Debug, true},
      {"", "zembrit::database", Level::Info, true},
      {"", "zembrit::database", Level::Warn, true},
      {"", "zembrit::database", Level::Error, true},
      {"", "zembrit::database", Level::Trace, false},
      {"", "Zembrit::app_state", Level::Debug, true},
      // A bare level in the variable is replaced by the default: debug stays.
      {"info", "zembrit::executor", Level::Debug, true},
      {"trace", "zembrit::executor", Level::Trace, false},
      // A more specific target takes its own level, for itself and below.
      {"zembrit::executor=trace", "zembrit::executor", Level::Trace, true},
      {"zembrit::executor=trace", "zembrit::executor::hooks", Level::Trace, true},
      {"zembrit::executor=trace", "zembrit::executorx", Level::Trace, false},
      {"zembrit::executor=trace", "zembrit::database", Level::Trace, false},
      {"zembrit::ops=warn", "zembrit::ops", Level::Info, false},
      {"zembrit::ops=warn", "zembrit::ops", Level::Warn, true},
      {"zembrit=info,zembrit::ops=trace", "zembrit::database", Level::Debug, false},
      {"zembrit=info,zembrit::ops=trace", "zembrit::ops", Level::Trace, true},
      // Unparsable entries are skipped, the rest is used.
      {"zembrit::x=loud,,zembrit::executor=trace", "zembrit::executor", Level::Trace, true},
      {"zembrit[span]=trace, zembrit::ops=trace", "zembrit::ops", Level::Trace, true},
      // The platform libraries stay silent even when named exactly.
      {"", "asio", Level::Error, false},
      {"", "beast::http", Level::Error, false},
      {"asio=trace,beast=trace,curl=debug,avahi=info,sucrase=warn", "asio", Level::Error, false},
      {"asio=trace,beast=trace,curl=debug,avahi=info,sucrase=warn", "curl", Level::Error, false},
      {"sucrase::transforms=error,v8::codegen=error,v8=error", "v8::codegen", Level::Error, false},
      {"v8::platform=trace,node=trace", "node", Level::Error, false},
      // ... but a more specific target below one of them may be switched on.
      {"asio::detail=debug", "asio::detail", Level::Debug, true},
  };
  for (const auto& c : cases) {
    // A fresh filter for each case, so no directive carries over between rows.
    auto filter = Filter::for_program(c.env);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "ZEMBRIT_LOG='" << c.env << "' " << c.target << " " << level_name(c.level);
  }
}

// Every silenced target is named at trace, yet each must still block Error, while zembrit keeps
// the default Debug.
TEST(ProgramFilter, AllTenLibrariesSilenced) {
  std::string env;
  // The trailing comma leaves an empty last entry, which is expected to be skipped like any other
  // unparsable one.
  for (auto t : kSilencedTargets) env += std::string(t) + "=trace,";
  auto filter = Filter::for_program(env);
  for (auto t : kSilencedTargets) EXPECT_FALSE(filter.enabled(Level::Error, t)) << t;
  EXPECT_EQ(filter.level_for("zembrit"), Level::Debug);
}

TEST(Filter, LaterDirectiveReplacesSameTargetOnly) {
  Filter f;
  // The expected 1 matches the single unparsable entry. Of the four entries, only two distinct
  // targets remain.
  EXPECT_EQ(f.add_directives("zembrit=trace,zembrit::db=error,zembrit=warn,nonsense=?"), 1u);
  ASSERT_EQ(f.directives().size(), 2u);
  // zembrit::ops falls under zembrit, whose later warn replaced the earlier trace.
  EXPECT_EQ(f.level_for("zembrit::ops"), Level::Warn);
  EXPECT_EQ(f.level_for("zembrit::db"), Level::Error);
  // A target no directive covers gets Off, so an empty Filter passes nothing, not even Error.
  EXPECT_EQ(f.level_for("other"), Level::Off);
  EXPECT_FALSE(Filter{}.enabled(Level::Error, "zembrit"));
}

// The variable is unset right after reading, so later tests do not see it. kFilterEnv is copied to
// get a NUL-terminated name.
TEST(Filter, EnvironmentVariableIsRead) {
  ::setenv(std::string(kFilterEnv).c_str(), "zembrit::ops=trace", 1);
  auto f = Filter::from_environment();
  ::unsetenv(std::string(kFilterEnv).c_str());
  EXPECT_TRUE(f.enabled(Level::Trace, "zembrit::ops"));
  EXPECT_FALSE(f.enabled(Level::Trace, "zembrit::database"));
}

}  // namespace
}  // namespace zembrit::log
