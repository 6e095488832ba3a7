// The dense assignment solver against brute force, on ties and bad input.
#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "video/tracking/linear_assignment.h"

namespace hx::video {
namespace {

// Reads c row by row: row i takes column cols[i], at c[i * n + cols[i]]. The sum is kept in
// double, so adding up 1000s and eighths brings in no float rounding.
double total(const std::vector<float>& c, std::size_t n, const std::vector<std::size_t>& cols) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += c[i * n + cols[i]];
  return sum;
}

TEST(LinearAssignment, MatchesBruteForceOnRandomSmallMatrices) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // n runs from 1 to 6, so the exhaustive search below visits at most 720 permutations.
    const std::size_t n = 1 + rng() % 6;
    std::vector<float> c(n * n);
    // Coarse values make ties frequent; a few forbidden cells like the tracker's.
    for (float& x : c) x = (rng() % 5 == 0) ? 1000.0f : static_cast<float>(rng() % 8) / 8.0f;
    auto got = solve_linear_assignment(c, n);
    ASSERT_TRUE(got);
    std::vector<std::size_t> seen = *got;
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i) << "not a permutation";
    std::vector<std::size_t> perm(n);
    // The search must start from ascending order, because next_permutation returns false after the
    // last permutation in lexicographic order. The do-while scores this first one too, which for n
    // = 1 is the only one.
    std::iota(perm.begin(), perm.end(), 0);
    double best = 1e30;
    do best = std::min(best, total(c, n, perm));
    while (std::next_permutation(perm.begin(), perm.end()));
    // Costs are compared, not columns, since tied matrices can have several best permutations.
    EXPECT_NEAR(total(c, n, *got), best, 1e-4) << "round " << round;
  }
}

TEST(LinearAssignment, TiesGiveTheSameAnswerEveryRun) {
  const std::vector<float> all_equal(16, 0.5f);
  const auto first = solve_linear_assignment(all_equal, 4);
  ASSERT_TRUE(first);
  // Every permutation costs 2.0 here, so the identity pins the tie-break and not the optimum.
  EXPECT_EQ(*first, (std::vector<std::size_t>{0, 1, 2, 3}));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(solve_linear_assignment(all_equal, 4), first);

  const std::vector<float> two_ways{0.2f, 0.2f, 0.2f, 0.2f};
  EXPECT_EQ(solve_linear_assignment(two_ways, 2), (std::vector<std::size_t>{0, 1}));
}

TEST(LinearAssignment, RefusesBadInput) {
  // Three values cannot fill a 2 x 2 matrix.
  EXPECT_FALSE(solve_linear_assignment(std::vector<float>{0.1f, 0.2f, 0.3f}, 2));
  EXPECT_FALSE(solve_linear_assignment(std::vector<float>{0.1f, NAN, 0.3f, 0.4f}, 2));
  EXPECT_FALSE(solve_linear_assignment(std::vector<float>{0.1f, INFINITY, 0.3f, 0.4f}, 2));
  // Size 0 is valid input: the result holds an empty vector and is not a refusal.
  EXPECT_EQ(solve_linear_assignment({}, 0), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace hx::video
