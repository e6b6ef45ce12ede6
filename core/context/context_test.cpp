/*
 * Checks how AppContext::create picks folders from the known folders it is given, that it creates
 * only the database folder and its catalogue files, and that a second context reopens an existing
 * catalogue without rewriting it. The ContextTest fixture then builds one context per test in a
 * temporary directory with no known folders. Those tests cover the context's initial state, the
 * capacities of its channels, lag on the event broadcast, the token and job-mode cells (also once
 * poisoned), the one-slot OAuth callback hand-over, and storing a document under the blobs folder.
 */
#include "context/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "context/oauth_channel.h"
#include "database/database.h"
#include "platform/folders.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/run_task.h"
#include "types/blob_store.h"

namespace zembrit {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::run_task;

// Builds options with a default Cli and an explicit working directory; the test that needs the
// process's own directory resets working_dir afterwards.
ContextOptions options_in(const fs::path& cwd) {
  ContextOptions options;
  options.cli = Cli{};
  options.working_dir = cwd;
  return options;
}

// Lists every file and folder below `dir`, as relative paths, sorted, because directory iteration
// order is unspecified. Nested entries appear as paths such as ".config/zembrit".
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The per-user layout needs both folders. For example, roaming "/home/u/.config" puts the config
// folder at "/home/u/.config/zembrit/Desktop/config". With either folder missing, everything sits
// in or under cwd.
TEST(ContextFolders, LayoutTable) {
  const fs::path cwd = "/work/dir", roaming = "/home/u/.config", local = "/home/u/.local/share";
  const fs::path project = roaming / "zembrit" / "Desktop";
  const FolderLayout per_user{project / "config",         project / "data",
                              project / "config",         project / "data" / "logs",
                              project / "data" / "blobs", project / "data" / "scripts",
                              project / "config" / "zembrit.db"};
  const FolderLayout fallback{cwd,          cwd / "data",    cwd / "preference", cwd / "logs",
                              cwd / "blobs", cwd / "scripts", cwd / "zembrit.db"};
  // The local folder is only checked for presence; none of the per-user paths are built from it.
  EXPECT_EQ(choose_layout(cwd, roaming, local), per_user);
  EXPECT_EQ(choose_layout(cwd, roaming, std::nullopt), fallback);
  EXPECT_EQ(choose_layout(cwd, std::nullopt, local), fallback);
  EXPECT_EQ(choose_layout(cwd, std::nullopt, std::nullopt), fallback);
}

TEST(ContextFolders, PerUserLayoutUnderATemporaryHomeCreatesOnlyTheDatabaseFolder) {
  TempDir home;
  const std::string home_text = home.path().string();
  // The lookup answers only "HOME" and returns nullptr for every other name. It returns
  // home_text's buffer, so home_text is declared before xdg and outlives it.
  platform::ScopedKnownFolders xdg{std::make_shared<platform::XdgKnownFolders>(
      [&](const char* name) -> const char* { return std::string_view(name) == "HOME" ? home_text.c_str() : nullptr; })};
  // The working directory "cwd" never appears in the listing below: the per-user layout ignores it
  // and it is not created.
  auto ctx = AppContext::create(options_in(home / "cwd"));
  ASSERT_TRUE(ctx) << ctx.error().message;
  const fs::path project = home / ".config" / "zembrit" / "Desktop";
  const fs::path config = project / "config";
  EXPECT_EQ((*ctx)->app_dir, config);
  EXPECT_EQ((*ctx)->preference_dir, config);
  EXPECT_EQ((*ctx)->data_dir, project / "data");
  EXPECT_EQ((*ctx)->logs_dir, project / "data" / "logs");
  EXPECT_EQ((*ctx)->blobs_dir, project / "data" / "blobs");
  EXPECT_EQ((*ctx)->scripts_dir, project / "data" / "scripts");
  EXPECT_EQ((*ctx)->db_path, config / "zembrit.db");
  EXPECT_TRUE(fs::is_regular_file(config / "zembrit.db"));
  // Only the chain of folders down to config exists. Data, logs, blobs and scripts are not created
  // by create().
  EXPECT_EQ(entries(home.path()),
            (std::vector<std::string>{".config", ".config/zembrit", ".config/zembrit/Desktop",
                                      ".config/zembrit/Desktop/config",
                                      ".config/zembrit/Desktop/config/zembrit.db",
                                      // the open catalogue's write-ahead log and its index
                                      ".config/zembrit/Desktop/config/zembrit.db-shm",
                                      ".config/zembrit/Desktop/config/zembrit.db-wal"}));
}

// The fake reports only RoamingAppData, so the local folder is missing and the fallback on the
// working directory is chosen.
TEST(ContextFolders, LocalFolderUnavailableFallsBackToTheWorkingDirectory) {
  TempDir cwd;
  platform::ScopedKnownFolders only_roaming{std::make_shared<platform::FakeKnownFolders>(
      std::map<platform::KnownFolder, fs::path>{{platform::KnownFolder::RoamingAppData, cwd / "roaming"}})};
  auto ctx = AppContext::create(options_in(cwd.path()));
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ((*ctx)->app_dir, cwd.path());
  EXPECT_EQ((*ctx)->preference_dir, cwd / "preference");
  EXPECT_EQ((*ctx)->logs_dir, cwd / "logs");
  EXPECT_EQ((*ctx)->scripts_dir, cwd / "scripts");
  // In the fallback, app_dir is the working directory itself, so the catalogue lands directly in
  // it and no subfolder is made. The "roaming" folder is not created either.
  EXPECT_EQ(entries(cwd.path()), (std::vector<std::string>{"zembrit.db", "zembrit.db-shm", "zembrit.db-wal"}));
}

TEST(ContextFolders, ProcessWorkingDirectoryIsTheDefault) {
  TempDir cwd;
  platform::ScopedKnownFolders none{platform::unavailable_known_folders()};
  // chdir changes the whole process's working directory, and it is not changed back here.
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  ContextOptions options = options_in(cwd.path());
  // With no working_dir set, create falls back to the process's working directory set just above.
  options.working_dir.reset();
  auto ctx = AppContext::create(std::move(options));
  ASSERT_TRUE(ctx) << ctx.error().message;
  // Both sides go through canonical so that two spellings of the same directory compare equal.
  EXPECT_EQ(fs::canonical((*ctx)->db_path), fs::canonical(cwd / "zembrit.db"));
}

TEST(ContextFolders, DatabaseThatCannotBeOpenedFails) {
  TempDir cwd;
  testing::write_file(cwd / "file", "x");
  platform::ScopedKnownFolders none{platform::unavailable_known_folders()};
  // The database folder would have to be created below a plain file.
  auto ctx = AppContext::create(options_in(cwd / "file"));
  EXPECT_FALSE(ctx);
}

// Only the main database file is compared. The preset saved through the first context must still
// be readable through the second one.
TEST(ContextFolders, SecondContextOpensTheSameFileAndChangesNothing) {
  TempDir cwd;
  platform::ScopedKnownFolders none{platform::unavailable_known_folders()};
  auto first = AppContext::create(options_in(cwd.path()));
  ASSERT_TRUE(first);
  PrintPreset preset;
  preset.name = "Default";
  ASSERT_TRUE(database::save_preset((*first)->db, preset));
  const std::string before = testing::read_file(cwd / "zembrit.db");
  auto second = AppContext::create(options_in(cwd.path()));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(testing::read_file(cwd / "zembrit.db"), before);
  auto presets = database::get_presets((*second)->db);
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 1u);
  EXPECT_EQ(presets->front().name, "Default");
}

// no_folders is declared before dir and ctx, so it is constructed before SetUp runs and destroyed
// after ctx.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AppContext::create(options_in(dir.path()));
    ASSERT_TRUE(created) << created.error().message;
    ctx = std::move(*created);
  }
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  TempDir dir;
  std::shared_ptr<AppContext> ctx;
};

// Checks the initial state: Silent job mode, no token, quit not cancelled, no self reference, no
// printers and no documents.
TEST_F(ContextTest, BuiltState) {
  EXPECT_EQ(ctx->user_agent, "Zembrit/0.2.0 (windows; x86_64; 1.87.0)");
  EXPECT_EQ(ctx->endpoint.substr(0, 8), "https://");
  EXPECT_EQ(ctx->endpoint.find('/', 8), std::string::npos);
  EXPECT_EQ(ctx->endpoint.find(':', 8), std::string::npos);
  EXPECT_EQ(ctx->job_handling_mode_lock.get(), JobHandlingMode::Silent);
  EXPECT_EQ(ctx->oauth_token_lock.get(), std::nullopt);
  EXPECT_FALSE(ctx->quit_token.is_cancelled());
  EXPECT_FALSE(ctx->self_ref());
  EXPECT_TRUE(ctx->printers.snapshot().empty());
  EXPECT_TRUE(ctx->documents->map.empty());
}

// The job channel holds 32 jobs, ids 0 to 31. The 33rd try_send fails with Full instead of
// waiting.
TEST_F(ContextTest, ChannelCapacities) {
  {
    auto tx = ctx->job_sender->try_lock();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 32; ++i) {
      PrintJob job;
      job.id = i;
      ASSERT_TRUE((*tx)->try_send(std::move(job))) << i;
    }
    auto full = (*tx)->try_send(PrintJob{});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error, async::TrySendError::Full);
  }
  auto rx = ctx->job_receiver->try_lock();
  ASSERT_TRUE(rx);
  // The oldest job, id 0, comes out first.
  EXPECT_EQ((*rx)->try_receive()->id, 0);  // first in, first out

  // The request, response and OAuth callback channels each hold one message: the first send fills
  // the slot and the second reports Full.
  auto one_slot = [](auto& sender, auto value) {
    auto guard = sender->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->try_send(value));
    auto second = (*guard)->try_send(value);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error, async::TrySendError::Full);
  };
  one_slot(ctx->request_sender, BridgeRequest{"GET", "http://127.0.0.1:8631/x", {}, {}});
  one_slot(ctx->response_sender, BridgeResponse{});
  one_slot(ctx->oauth_callback_sender, OAuthCallbackEvent{"c", std::nullopt});
}

// Sending before anyone subscribes logs nothing, and that event never reaches the later
// subscriber.
TEST_F(ContextTest, EventsWithoutSubscribersAndLag) {
  testing::LogCapture logs;
  ctx->events().send(PrintJobEvent::Completed{1});  // nobody subscribed: silently kept in the ring
  auto rx = ctx->event_sender.subscribe();
  // Seventeen events go into a ring that keeps sixteen: id 1 is overwritten. So the first receive
  // reports Lagged with one missed event, then ids 2 to 17 arrive in order.
  for (std::int64_t id = 1; id <= 17; ++id) ctx->events().send(PrintJobEvent::Completed{id});
  auto first = rx.try_receive();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (async::ReceiveError{async::ReceiveError::Lagged, 1}));
  for (std::int64_t id = 2; id <= 17; ++id) {
    auto got = rx.try_receive();
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, AppEvent(PrintJobEvent::Completed{id}));
  }
  EXPECT_TRUE(logs.records().empty()) << logs.text();
}

TEST_F(ContextTest, TokenAndJobHandlingMode) {
  ctx->oauth_token_lock.set("abc");
  EXPECT_EQ(ctx->oauth_token_lock.get(), "abc");
  ctx->oauth_token_lock.set(std::nullopt);
  EXPECT_EQ(ctx->oauth_token_lock.get(), std::nullopt);
  // set on the job mode returns a Result; set on the token returns nothing to check.
  ASSERT_TRUE(ctx->job_handling_mode_lock.set(JobHandlingMode::Reject));
  EXPECT_EQ(ctx->job_handling_mode_lock.get(), JobHandlingMode::Reject);
}

TEST_F(ContextTest, PoisonedLocks) {
  ctx->oauth_token_lock.set("old");
  // Throwing while the write guard is held leaves the lock marked poisoned when the guard unwinds.
  auto poison = [](auto& lock) {
    try {
      auto guard = lock.write();
      throw std::runtime_error("failure inside the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(lock.poisoned());
  };
  poison(ctx->oauth_token_lock);
  // Once the lock is poisoned, get hides the stored value.
  EXPECT_EQ(ctx->oauth_token_lock.get(), std::nullopt);  // reads as absent
  ctx->oauth_token_lock.set("new");                   // dropped
  // read still reaches the guarded value, "old". This shows that the set of "new" was dropped
  // rather than stored.
  EXPECT_EQ(**ctx->oauth_token_lock.read(), "old");

  poison(ctx->job_handling_mode_lock);
  auto set = ctx->job_handling_mode_lock.set(JobHandlingMode::Confirm);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message,
            "Failed to acquire write lock: poisoned lock: another task failed inside");
  // The failed set left the initial Silent mode in place.
  EXPECT_EQ(ctx->job_handling_mode_lock.get(), JobHandlingMode::Silent);
}

TEST_F(ContextTest, OAuthHandOverOfAnEmptyCode) {
  ASSERT_TRUE(run_task(send_oauth_callback(ctx->oauth_token_lock, ctx->oauth_callback_sender, "", std::nullopt)));
  // An empty code is still stored, as an empty string rather than nullopt.
  EXPECT_EQ(ctx->oauth_token_lock.get(), std::string());  // present, empty
  auto event = run_task(receive_oauth_callback(ctx->oauth_callback_receiver));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (OAuthCallbackEvent{"", std::nullopt}));
}

// Two sends race for the one-slot callback channel. poll runs only ready work and does not block:
// "a" fills the slot, and "b" stores its token and then suspends on the full channel.
TEST_F(ContextTest, OAuthHandOverWaitsForTheSingleSlot) {
  boost::asio::io_context io;
  std::vector<std::string> order;
  auto send = [&](std::string code) -> boost::asio::awaitable<void> {
    auto sent = co_await send_oauth_callback(ctx->oauth_token_lock, ctx->oauth_callback_sender, code, std::string("s"));
    EXPECT_TRUE(sent);
    order.push_back("sent " + code);
  };
  auto receive = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto event = co_await receive_oauth_callback(ctx->oauth_callback_receiver);
      order.push_back("got " + event.value().code);
    }
  };
  boost::asio::co_spawn(io, send("a"), boost::asio::detached);
  boost::asio::co_spawn(io, send("b"), boost::asio::detached);
  io.poll();
  // "b" waits for the slot, holding the sender lock; its token is stored already.
  EXPECT_EQ(order, std::vector<std::string>{"sent a"});
  EXPECT_EQ(ctx->oauth_token_lock.get(), "b");
  // poll returns once no ready work is left, which leaves the io_context stopped; restart is
  // needed before run can process it again.
  io.restart();
  boost::asio::co_spawn(io, receive(), boost::asio::detached);
  io.run();
  // "got b" must come last, but "sent b" and "got a" can finish in either order, so the list is
  // sorted before the full comparison.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), "got b");
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"got a", "got b", "sent a", "sent b"}));
}

// The data URL is decoded and written to a new file directly inside blobs_dir. The file's bytes
// must equal the decoded payload.
TEST_F(ContextTest, StoreDocumentUsesTheBlobFolder) {
  Document doc{"data:application/pdf;base64,JVBERg==", "", std::nullopt, "application/pdf"};
  auto stored = document::store(doc, ctx->blobs_dir);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(fs::path(*stored).parent_path(), ctx->blobs_dir);
  EXPECT_EQ(testing::read_file(*stored), "%PDF");
}

}  // namespace
}  // namespace zembrit
