// Wraps that turn the kind of the error they wrap into internal; kind-check
// names each of them: the calls whose first line ends in `// lost`.
#include "core/result.h"

namespace hx::fixture {

Status prefixed(const Status& opened) {
  if (!opened) return fail("Failed to open audio: " + opened.error().text);  // lost
  return ok();
}

Status formatted(const Status& written, int when) {
  if (!written) return fail(fmt::format("Send message error {}, when {}", written.error().text, when));  // lost
  return ok();
}

Status bare(const Status& read) {
  if (!read) return fail(read.error().text);  // lost
  return ok();
}

Status across_lines(const Status& manifest, const std::string& name) {
  if (!manifest)
    return fail(  // lost
        fmt::format("Cannot read the manifest of the project {} after the migration moved it: {}", name,
                    manifest.error().text));
  return ok();
}

Error made(const Error& inner) {
  return Error("Could not read the request body: " + inner.text);  // lost
}

Error braced(const Error* inner) {
  return Error{"Could not read the request body: " + inner->text};  // lost
}

}  // namespace hx::fixture
