// The rank test behind compare's verdicts, against p values worked out by
// hand from the count of rank orders.
#include <vector>

#include <gtest/gtest.h>

#include "formats/fleet.h"

namespace kcli {
namespace {

TEST(RankTest, ExactAndApproximateP) {
  struct Case {
    const char* what;
    std::vector<double> a, b;
    double p;
  };
  std::vector<double> low25, high25, odd25, even25;
  for (int i = 0; i < 25; ++i) {
    low25.push_back(i);
    high25.push_back(100 + i);
    odd25.push_back(2 * i + 1);
    even25.push_back(2 * i);
  }
  const Case kCases[] = {
      // Every order of 3 against 3 is one of C(6,3) = 20; the two most
      // extreme give the smallest two-sided p.
      {"3 apart", {1, 2, 3}, {4, 5, 6}, 2.0 / 20},
      {"4 apart", {1, 2, 3, 4}, {5, 6, 7, 8}, 2.0 / 70},
      {"5 apart", {5, 6, 7, 8, 9}, {1, 2, 3, 4, 4.5}, 2.0 / 252},
      // U = 1: the orders with U 0 or 1, on either side.
      {"5, one out of order", {1, 2, 3, 4, 6}, {5, 7, 8, 9, 10}, 4.0 / 252},
      // U = 2: 1 + 1 + 2 orders.
      {"5, U of 2", {1, 2, 3, 5, 6}, {4, 7, 8, 9, 10}, 8.0 / 252},
      {"the same runs", {1, 2, 3}, {1, 2, 3}, 1},
      // A tie counts half: U = 0.5 is rounded up to 1, the larger p.
      {"a tie at the edge", {1, 2, 3, 4, 5}, {5, 6, 7, 8, 9}, 4.0 / 252},
      {"all equal", {7, 7, 7, 7}, {7, 7, 7, 7}, 1},
      {"a side empty", {}, {1, 2, 3}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(rank_test_p(c.a, c.b), c.p, 1e-12);
    EXPECT_NEAR(rank_test_p(c.b, c.a), c.p, 1e-12);  // two-sided
  }
  // Beyond 20 a side, the normal approximation.
  EXPECT_LT(rank_test_p(low25, high25), 1e-8);
  EXPECT_GT(rank_test_p(odd25, even25), 0.8);
}

}  // namespace
}  // namespace kcli
