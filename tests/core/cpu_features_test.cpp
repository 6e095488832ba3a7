// The processor tier every vectorised choice reads, and the ceiling tests
// put on it.

#include <gtest/gtest.h>

#include "core/cpu_features.h"
#include "support/processor_tiers.h"

namespace hx::cpu {
namespace {

TEST(CpuTier, AForcedCeilingHoldsEveryChoiceAlreadyAskedFor) {
  // Asked once before: a choice cached then still follows the ceiling.
  const bool avx2 = cpu_has_avx2(), permutes = cpu_has_avx512_byte_permutes();
  EXPECT_EQ(avx2, detected_tier() >= Tier::avx2);
  EXPECT_EQ(permutes, detected_tier() == Tier::avx512);
  std::vector<Tier> seen;
  test::for_each_tier([&](Tier t) {
    seen.push_back(t);
    EXPECT_EQ(tier(), t);
    EXPECT_EQ(cpu_has_sse2(), t >= Tier::sse2);
    EXPECT_EQ(cpu_has_avx2(), t >= Tier::avx2);
    EXPECT_EQ(cpu_has_avx512_byte_permutes(), t == Tier::avx512);
  });
  EXPECT_EQ(seen, supported_tiers());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), Tier::portable);
  EXPECT_EQ(seen.back(), detected_tier());
  // The processor's own tier afterwards; a ceiling above it changes nothing.
  EXPECT_EQ(tier(), detected_tier());
  EXPECT_EQ(cpu_has_avx2(), avx2);
  EXPECT_EQ(cpu_has_avx512_byte_permutes(), permutes);
}

}  // namespace
}  // namespace hx::cpu
