#include "core/result.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace hx {
namespace {

// An error type of some subsystem, with nothing in common with hx::Error.
struct PartError {
  int code = 0;
  std::string text;
  bool operator==(const PartError&) const = default;
};

template <class T>
using PartResult = std::expected<T, PartError>;

PartResult<int> part_value(bool good) {
  if (!good) return std::unexpected(PartError{7, "part broke"});
  return 41;
}

PartResult<void> part_status(bool good) {
  if (!good) return std::unexpected(PartError{9, "part stopped"});
  return {};
}

// Counts the steps after each HX_TRY, so a propagated error is seen to return
// at once.
PartResult<int> add_one(bool good, int& steps) {
  int v = HX_TRY(part_value(good));
  ++steps;
  HX_TRY_STATUS(part_status(good));
  ++steps;
  return v + 1;
}

PartResult<int> check_then_value(bool status_good, int& steps) {
  HX_TRY_STATUS(part_status(status_good));
  ++steps;
  return HX_TRY(part_value(true));
}

// A value that can only be moved passes through HX_TRY.
PartResult<std::unique_ptr<int>> owned(bool good) {
  if (!good) return std::unexpected(PartError{3, "nothing owned"});
  return std::make_unique<int>(5);
}

PartResult<int> read_owned(bool good) {
  auto p = HX_TRY(owned(good));
  return *p;
}

Result<int> hx_value(bool good) {
  if (!good) return fail(ErrorKind::busy, "held elsewhere");
  return 2;
}

Result<int> doubled(bool good) { return HX_TRY(hx_value(good)) * 2; }

TEST(Result, TryPassesOnAnyErrorTypeUnchanged) {
  int steps = 0;
  auto good = add_one(true, steps);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 42);
  EXPECT_EQ(steps, 2);

  steps = 0;
  auto bad = add_one(false, steps);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (PartError{7, "part broke"}));
  EXPECT_EQ(steps, 0);

  steps = 0;
  auto stopped = check_then_value(false, steps);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (PartError{9, "part stopped"}));
  EXPECT_EQ(steps, 0);

  steps = 0;
  auto passed = check_then_value(true, steps);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 41);
  EXPECT_EQ(steps, 1);
}

TEST(Result, TryMovesTheValueOut) {
  auto v = read_owned(true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
  auto e = read_owned(false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (PartError{3, "nothing owned"}));
}

TEST(Result, TryKeepsTheKindOfAnHxError) {
  auto v = doubled(true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 4);
  auto e = doubled(false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error(ErrorKind::busy, "held elsewhere"));
}

}  // namespace
}  // namespace hx
