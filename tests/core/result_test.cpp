/*
 * Checks how errors travel: HX_TRY and HX_TRY_STATUS return them early from the enclosing
 * function, must ends the process on them, and context adds words around their text. Small helper
 * functions succeed or fail on request, and the tests look at what comes out at the far end. Step
 * counters show where a function stopped, and a copy counter shows whether a value was moved. Both
 * a foreign error type and hx::Error go through the same macros.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace hx {
namespace {

// An error type of some subsystem, with nothing in common with hx::Error.
struct PartError {
  // Each failing helper uses its own code (7, 9 or 3), so a comparison shows which step the error
  // came from.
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
  // As an expression HX_TRY yields the value; on an error it returns from add_one, so the lines
  // below do not run.
  int v = HX_TRY(part_value(good));
  ++steps;
  HX_TRY_STATUS(part_status(good));
  ++steps;
  return v + 1;
}

PartResult<int> check_then_value(bool status_good, int& steps) {
  HX_TRY_STATUS(part_status(status_good));
  ++steps;
  // The macro also has to work inside a return statement, where the value is wrapped into a result
  // again.
  return HX_TRY(part_value(true));
}

// A value that can only be moved passes through HX_TRY.
PartResult<std::unique_ptr<int>> owned(bool good) {
  if (!good) return std::unexpected(PartError{3, "nothing owned"});
  return std::make_unique<int>(5);
}

PartResult<int> read_owned(bool good) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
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
  // Both parts would fail, but the first one returns at once, so the error is code 7 and no step
  // is counted.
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

// Counts the copies made of it.
struct Counted {
  // The counter lives outside the object, so copies of copies all add to the same number.
  int* copies;
  explicit Counted(int* c) : copies(c) {}
  Counted(const Counted& o) : copies(o.copies) { ++*copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = delete;
};

Result<Counted> pass_on(Result<Counted>& named) {
  // The result is a named variable, which plain initialisation would copy from. The macro moves
  // its value out instead, so the caller should not rely on that value afterwards.
  Counted c = HX_TRY(named);
  return c;
}

Status pass_on_status(Status& named) {
  HX_TRY_STATUS(named);
  return ok();
}

TEST(Result, TryBindsANamedResultInsteadOfCopyingIt) {
  int copies = 0;
  Result<Counted> named{Counted(&copies)};
  ASSERT_TRUE(pass_on(named));
  EXPECT_EQ(copies, 0);

  Result<Counted> failed = fail(ErrorKind::io, "disk gone");
  auto passed = pass_on(failed);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), Error(ErrorKind::io, "disk gone"));

  Status stopped = fail(ErrorKind::cancelled, "stopped");
  auto status = pass_on_status(stopped);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(ErrorKind::cancelled));
}

TEST(Result, MustYieldsTheValueOfAResultThatCannotFail) {
  EXPECT_EQ(must(hx_value(true)), 2);
  EXPECT_EQ(*must(owned(true)), 5);
  must(part_status(true));
}

TEST(ResultDeathTest, MustEndsTheProcessWithTheErrorAndItsPlace) {
  // The threadsafe style starts the test binary again for the child process, so the child does not
  // inherit the state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern wants the file and line of the call, then the fixed words, then the error's own
  // text.
  EXPECT_DEATH((void)must(hx_value(false)), "result_test.cpp:[0-9]+: .*cannot fail failed: held elsewhere");
  EXPECT_DEATH(must(part_status(false)), "cannot fail failed: part stopped");
}

TEST(Result, TryKeepsTheKindOfAnHxError) {
  auto v = doubled(true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 4);
  auto e = doubled(false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error(ErrorKind::busy, "held elsewhere"));
}

// A step that fails with a kind of its own, and one above it that says what
// it was doing.
Status open_step(ErrorKind kind) { return fail(kind, "No such file or directory"); }

Status open_audio(ErrorKind kind) {
  // The kind is passed on from the inner error, so a caller can still tell not_found from busy
  // after the words are added.
  if (auto opened = open_step(kind); !opened) return fail(opened.error().context("Failed to open audio: "));
  return ok();
}

TEST(ErrorContext, PutsWordsAroundTheTextAndKeepsTheKind) {
  for (ErrorKind kind : {ErrorKind::internal, ErrorKind::not_found, ErrorKind::invalid_input, ErrorKind::busy,
                         ErrorKind::io, ErrorKind::cancelled}) {
    SCOPED_TRACE(error_kind_name(kind));
    auto r = open_audio(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(kind, "Failed to open audio: No such file or directory"));
  }
  const Error inner(ErrorKind::invalid_input, "invalid type: string, expected f32");
  EXPECT_EQ(inner.context("", " at `x`"), Error(ErrorKind::invalid_input, "invalid type: string, expected f32 at `x`"));
  // The first argument goes before the text and the second after it; either may be empty.
  EXPECT_EQ(inner.context("box: ", " at `x`"),
            Error(ErrorKind::invalid_input, "box: invalid type: string, expected f32 at `x`"));
  EXPECT_EQ(inner.context(""), inner);
  // The error it was made from is left as it was.
  EXPECT_EQ(inner, Error(ErrorKind::invalid_input, "invalid type: string, expected f32"));
}

TEST(ErrorContext, ATemporaryIsWrappedInPlaceAndWrapsNest) {
  Error moved = Error(ErrorKind::busy, "database is locked").context("Query Error: ");
  EXPECT_EQ(moved, Error(ErrorKind::busy, "Query Error: database is locked"));
  // Each wrap goes around the text so far, so the outermost step is read first.
  Error twice = std::move(moved).context("Failed to move model: ", ".");
  EXPECT_EQ(twice, Error(ErrorKind::busy, "Failed to move model: Query Error: database is locked."));
  // Words that are the error's own text are read before the text changes.
  Error self(ErrorKind::io, "disk full");
  // std::move only casts, so self.text can still be read for the arguments. The prefix is "disk
  // full" and the suffix, from index 4, is " full"; both point into the string being changed, so
  // building the text in place piece by piece could spoil them.
  Error doubled = std::move(self).context(self.text, std::string_view(self.text).substr(4));
  EXPECT_EQ(doubled, Error(ErrorKind::io, "disk fulldisk full full"));
}

}  // namespace
}  // namespace hx
