// Wraps that keep the kind, and calls that only look like wraps; kind-check
// passes all of them.
#include "core/result.h"

namespace hx::fixture {

Status prefixed(const Status& opened) {
  if (!opened) return fail(opened.error().context("Failed to open audio: "));
  return ok();
}

Status suffixed(const Status& v, std::string_view key) {
  if (!v) return fail(v.error().context("", fmt::format(" at `{}`", key)));
  return ok();
}

Status passed_on(const Status& read) {
  if (!read) return fail(read.error());
  return ok();
}

Status chosen(const Status& parsed) {
  if (!parsed) return fail(ErrorKind::invalid_input, "The frame plan is not valid JSON: " + parsed.error().text);
  return ok();
}

Status kept_by_hand(const Status& file) {
  if (!file) return fail(file.error().kind, "Failed to open audio: " + file.error().text);
  return ok();
}

Status converted(const OrtResult<void>& run) {
  if (!run) return fail(run.error().to_error());
  return ok();
}

// A comment may quote the old form: fail("Failed: " + e.error().text).
Status quoted() { return fail("the words fail(\"x\" + e.error().text) in a message"); }

Status called(const GErrorBox& err) { return fail(err.text()); }

Status own_words(const Word& word) { return fail(fmt::format("No word at {}", word.start)); }

int separated() { return 1'000'000; }

}  // namespace hx::fixture
