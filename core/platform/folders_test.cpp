/*
 * Tests the XDG folder rules with a fake environment, the fallback to the password entry when HOME
 * is absent, and nested ScopedKnownFolders scopes that replace and then restore the process-wide
 * provider.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <map>

namespace zembrit::platform {
namespace {

// The lambda owns the map, so the c_str pointers it returns stay valid as long as the
// XdgKnownFolders holding it lives.
XdgKnownFolders with_env(std::map<std::string, std::string> env) {
  return XdgKnownFolders([env = std::move(env)](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(KnownFolders, XdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string roaming, local;
  };
  // The third case shows both rejections: a relative XDG_CONFIG_HOME and an empty XDG_DATA_HOME
  // fall back to the HOME-based defaults.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.config", "/home/ann/.local/share"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}}, "/cfg", "/data"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "relative/cfg"}, {"XDG_DATA_HOME", ""}},
       "/home/ann/.config", "/home/ann/.local/share"},
  };
  for (const auto& c : cases) {
    auto folders = with_env(c.env);
    EXPECT_EQ(folders.get(KnownFolder::RoamingAppData).value(), c.roaming);
    EXPECT_EQ(folders.get(KnownFolder::LocalAppData).value(), c.local);
  }
}

TEST(KnownFolders, WithoutHomeTheUsersEntryIsUsed) {
  auto folders = with_env({});
  auto roaming = folders.get(KnownFolder::RoamingAppData);
  ASSERT_TRUE(roaming) << roaming.error().message;  // tests run as a user with a passwd entry
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_EQ(roaming->filename(), ".config");
}

TEST(KnownFolders, TestsCanMakeThemUnavailable) {
  {
    ScopedKnownFolders none{unavailable_known_folders()};
    auto roaming = known_folder(KnownFolder::RoamingAppData);
    ASSERT_FALSE(roaming);
    EXPECT_EQ(roaming.error().message, "Known folder RoamingAppData is not available");
    EXPECT_FALSE(known_folder(KnownFolder::LocalAppData));
    {
      ScopedKnownFolders only_roaming{std::make_shared<FakeKnownFolders>(
          std::map<KnownFolder, std::filesystem::path>{{KnownFolder::RoamingAppData, "/r"}})};
      EXPECT_EQ(known_folder(KnownFolder::RoamingAppData).value(), "/r");
      EXPECT_FALSE(known_folder(KnownFolder::LocalAppData));
    }
    // After the inner scope ends, the unavailable provider is back in the slot, not the XDG one.
    EXPECT_FALSE(known_folder(KnownFolder::RoamingAppData));
  }
  // With every scope gone, the default provider is the XDG one over the real environment.
  EXPECT_EQ(known_folder(KnownFolder::RoamingAppData).value(),
            XdgKnownFolders().get(KnownFolder::RoamingAppData).value());
}

}  // namespace
}  // namespace zembrit::platform
