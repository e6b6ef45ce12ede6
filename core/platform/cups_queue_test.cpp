// Conversions from the queue's IPP attributes into DEVMODE terms.

#include "platform/cups_queue.h"

#include <gtest/gtest.h>

namespace zembrit::platform::cups_queue {
namespace {

TEST(CupsQueue, ResolutionsInDotsPerCentimetreBecomeTheNearestDotsPerInch) {
  struct Case {
    int value;
    ipp_res_t units;
    int dpi;
  } cases[] = {
      {300, IPP_RES_PER_INCH, 300}, {118, IPP_RES_PER_CM, 300},  // 299.72
      {80, IPP_RES_PER_CM, 203},    {236, IPP_RES_PER_CM, 599},   // 203.2, 599.44
  };
  for (const auto& c : cases) EXPECT_EQ(dots_per_inch(c.value, c.units), c.dpi) << c.value;
}

}  // namespace
}  // namespace zembrit::platform::cups_queue
