// Assets and icons, the window's bounds, the UI runtime's task handles.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/assets.h"
#include "shell/runtime.h"
#include "shell/window_geometry.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

using testing::TempDir;
using testing::write_file;

// Assets::load tries the base folder first and its assets subfolder second: with neither file
// present it gives nullopt, then the assets copy ("second"), and once the base copy exists that
// one ("first").
TEST(Assets, LoadsFromTheBaseThenFromItsAssetsFolder) {
  TempDir dir;
  Assets assets(dir.path());
  EXPECT_EQ(assets.load("icons/printer.svg"), std::nullopt);
  write_file(dir / "assets/icons/printer.svg", "second");
  EXPECT_EQ(assets.load("icons/printer.svg"), "second");
  write_file(dir / "icons/printer.svg", "first");
  EXPECT_EQ(assets.load("icons/printer.svg"), "first");
  // A folder is no readable file: the second place is tried, then nothing.
  std::filesystem::create_directories(dir / "icons/folder.svg");
  // Nothing exists under assets/ yet, so both places fail and the result is nullopt; writing the
  // assets copy next makes the same name load "file".
  EXPECT_EQ(assets.load("icons/folder.svg"), std::nullopt);
  write_file(dir / "assets/icons/folder.svg", "file");
  EXPECT_EQ(assets.load("icons/folder.svg"), "file");
}

// Assets::list reads the base folder first and the assets subfolder second: "only" exists only
// under assets/, so its names come from there. When neither folder exists, the list is empty.
TEST(Assets, ListsBareNamesFromTheFirstFolderThatOpens) {
  TempDir dir;
  Assets assets(dir.path());
  EXPECT_TRUE(assets.list("icons").empty());
  write_file(dir / "assets/only/a.svg", "");
  EXPECT_EQ(assets.list("only"), std::vector<std::string>{"a.svg"});
  // Once base/icons exists it wins, and its entries are listed whether they are files or folders
  // ("sub"). The order is not fixed, so the names are sorted before they are compared.
  write_file(dir / "icons/printer.svg", "");
  std::filesystem::create_directories(dir / "icons/sub");
  auto names = assets.list("icons");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"printer.svg", "sub"}));
  // A name that is not UTF-8 is left out.
  write_file(dir / "icons" / std::string("bad\xff.svg"), "");
  EXPECT_EQ(assets.list("icons").size(), 2u);
}

// The loop casts every index below kIconCount to an IconName, so the enum's values must run from 0
// without gaps. Each name must map to an "icons/…svg" path whose file loads from the built
// resources and holds an <svg element.
TEST(Icons, EveryNameHasItsFileInTheBuiltResources) {
  const auto resources = testing::build_dir() / "Resources";
  EXPECT_TRUE(std::filesystem::exists(resources / "icons/LICENSE"));
  // Assets::current() returns what was installed here, which is shared process state, so the next
  // test installs it again rather than relying on test order.
  Assets::install(Assets(resources));
  const std::pair<IconName, std::string_view> samples[] = {
      {IconName::Printer, "icons/printer.svg"}, {IconName::Scanner, "icons/scanner.svg"},
      {IconName::FilePdf, "icons/file-pdf.svg"}, {IconName::Trash2, "icons/trash-2.svg"},
      {IconName::Settings2, "icons/settings-2.svg"}, {IconName::Usb, "icons/usb.svg"}};
  for (auto [name, path] : samples) EXPECT_EQ(icon_path(name), path);
  for (std::size_t i = 0; i < kIconCount; ++i) {
    const auto path = icon_path(static_cast<IconName>(i));
    ASSERT_TRUE(path.starts_with("icons/") && path.ends_with(".svg")) << path;
    auto data = Assets::current().load(path);
    ASSERT_TRUE(data) << path;
    EXPECT_NE(data->find("<svg"), std::string::npos) << path;
  }
}

TEST(Icons, DrawsTheStrokesInTheGivenColour) {
  Assets::install(Assets(testing::build_dir() / "Resources"));
  // The icon is rendered at 48 by 48, and the test counts opaque, strongly red pixels; more than
  // 50 shows that the strokes take the given colour. A missing file yields a null icon.
  QImage image = icon(IconName::Printer, QColor("#ff0000")).pixmap(48, 48).toImage();
  int red = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.alpha() > 200 && c.red() > 200 && c.green() < 60) ++red;
    }
  EXPECT_GT(red, 50);
  EXPECT_TRUE(icon_at("icons/no-such-icon.svg", Qt::red).isNull());
}

// Each side is the smaller of 1080 by 720 and 85% of the screen, centred in it: 1024 × 0.85 =
// 870.4 wide at x = (1024 − 870.4) / 2 = 76.8. A 1280 by 1024 screen at x 1920 gives x = 1920 +
// (1280 − 1080) / 2. Without a screen, the default size sits at the origin.
TEST(WindowBounds, FollowTheScreen) {
  struct Case {
    std::optional<QRectF> screen;
    QRectF expected;
  } cases[] = {
      {QRectF(0, 0, 1920, 1080), QRectF(420, 180, 1080, 720)},
      {QRectF(0, 0, 1024, 768), QRectF(76.8, 57.6, 870.4, 652.8)},
      {QRectF(1920, 0, 1280, 1024), QRectF(1920 + 100, 152, 1080, 720)},
      {std::nullopt, QRectF(0, 0, 1080, 720)},
  };
  for (const auto& c : cases) {
    QRectF r = main_window_bounds(c.screen);
    EXPECT_NEAR(r.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(r.y(), c.expected.y(), 1e-9);
    EXPECT_NEAR(r.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(r.height(), c.expected.height(), 1e-9);
  }
  // As Qt rounds the 1024 x 768 case into a window rectangle.
  EXPECT_EQ(main_window_bounds(QRectF(0, 0, 1024, 768)).toRect(), QRect(77, 58, 870, 653));
}

// The window opens at least at its minimum size and wholly inside the screen's available area.
TEST(WindowBounds, OpenInsideTheAvailableArea) {
  // Traced: in the 30 px panel case the height is 0.85 × 738 = 627.3 → 627, and y = 30 + (738 −
  // 627) / 2 = 85.5 → 85. In the 800 by 456 case, 0.85 × 456 = 387.6 falls below the minimum of
  // 0.95 × 456 = 433.2 → 433.
  const struct {
    std::optional<QRectF> area;
    QRect expected;
  } cases[] = {
      {QRectF(0, 0, 1920, 1080), QRect(420, 180, 1080, 720)},
      // 870 wide by the fraction, 960 at least: centred, 32 px from each side.
      {QRectF(0, 0, 1024, 768), QRect(32, 57, 960, 653)},
      // A panel of 30 px at the top.
      {QRectF(0, 30, 1024, 738), QRect(32, 85, 960, 627)},
      {QRectF(1920, 0, 1280, 1024), QRect(2020, 152, 1080, 720)},
      // Smaller than the minimum size: the minimum gives way to 0.95 of the area, and the window
      // stays centred in it, its frame on the screen too.
      {QRectF(0, 0, 800, 600), QRect(20, 45, 760, 510)},
      {QRectF(0, 24, 800, 456), QRect(20, 35, 760, 433)},
      {std::nullopt, QRect(0, 0, 1080, 720)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_window_placement(c.area), c.expected);
    if (c.area) {
      // Both checks hold for every case that has an area: the window lies within it, and
      // expandedTo changes nothing only when each side already reaches the minimum.
      EXPECT_TRUE(c.area->toRect().contains(main_window_placement(c.area)));
      EXPECT_TRUE(main_window_placement(c.area).size().expandedTo(main_window_minimum(c.area)) ==
                  main_window_placement(c.area).size());
    }
  }
  // On a large screen the minimum is not capped. On 800 by 600 its width gives way to 0.95 × 800 =
  // 760.
  EXPECT_EQ(main_window_minimum(QRectF(0, 0, 1920, 1080)), kMainWindowMinSize);
  EXPECT_EQ(main_window_minimum(QRectF(0, 0, 800, 600)), QSize(760, 480));
}

// The coroutine marks itself started, then waits an hour on a timer. The promise gets false only
// if that wait completes; cancelling the wait throws, which records true.
boost::asio::awaitable<void> wait_forever(std::atomic<bool>* started, std::promise<bool>* ended) {
  started->store(true);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::hours(1));
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
    ended->set_value(false);
  } catch (const boost::system::system_error&) {
    ended->set_value(true);  // cancelled
    // The error is rethrown so that the task still ends as cancelled after the result is recorded.
    throw;
  }
}

TEST(UiRuntime, ReleasingTheHandleCancelsTheTask) {
  UiRuntime runtime;
  std::atomic<bool> started{false};
  std::promise<bool> ended;
  auto done = ended.get_future();
  TaskHandle handle = runtime.spawn(wait_forever(&started, &ended));
  // This waits until the coroutine is running, so that the cancellation below reaches the timer
  // wait and not a task that has not started.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return started.load(); }));
  TaskHandle copy = handle;
  // Copies of a TaskHandle share one task: releasing one of two leaves it running, so after 100 ms
  // nothing is set. Releasing the last copy cancels it within 5 s, and true shows the cancellation
  // path ran.
  handle.reset();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  copy.reset();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace zembrit::ui

// run_qt_tests receives the arguments, and its result becomes the process's exit status.
int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
