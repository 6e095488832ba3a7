/*
 * Turns a recogniser's JSON text into a record, from either an object with named keys or an array
 * in field order. The optional number lists of both forms go through one helper, which reports a
 * bad list through a flag tested once at the end. A misfit gives nullopt, not a partly filled
 * record.
 */
#include "transcription/recognizer_result.h"

#include "core/json.h"
#include "core/utf8.h"

namespace hx::transcription {
namespace {

using json::Json;

// Null and a bad list both return nullopt; only the bad list clears ok. So null means absent, []
// gives an empty list, and [1, "a"] rejects the whole result. ok is never set back to true here,
// so a later good list cannot hide an earlier bad one.
std::optional<std::vector<float>> floats(const Json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) {
    ok = false;
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto f = json::read<float>(item);
    if (!f) {
      ok = false;
      return std::nullopt;
    }
    out.push_back(*f);
  }
  return out;
}

}  // namespace

std::optional<OfflineRecognizerResult> parse_recognizer_result(std::string_view json_bytes) {
  auto doc = json::parse(utf8::lossy(json_bytes));
  if (!doc) return std::nullopt;
  OfflineRecognizerResult out;
  bool ok = true;
  if (doc->is_object()) {
    auto fields = json::Fields::of(*doc, "struct OfflineRecognizerResult");
    if (!fields) return std::nullopt;
    auto text = fields->req<std::string>("text");
    auto tokens = fields->req<std::vector<std::string>>("tokens");
    if (!text || !tokens) return std::nullopt;
    out.text = std::move(*text);
    out.tokens = std::move(*tokens);
    if (const Json* t = fields->find("timestamps")) out.timestamps = floats(*t, ok);
    if (const Json* d = fields->find("durations")) out.durations = floats(*d, ok);
    if (const Json* l = fields->find("lang")) {
      if (!l->is_string()) return std::nullopt;
      out.lang = l->get<std::string>();
    }
  } else if (doc->is_array()) {
    const auto& a = *doc;
    // Only the language may be left off; absent timestamps or durations need a null in their
    // place.
    if (a.size() < 4 || a.size() > 5 || !a[0].is_string()) return std::nullopt;
    auto tokens = json::read<std::vector<std::string>>(a[1]);
    if (!tokens) return std::nullopt;
    out.text = a[0].get<std::string>();
    out.tokens = std::move(*tokens);
    out.timestamps = floats(a[2], ok);
    out.durations = floats(a[3], ok);
    if (a.size() == 5) {
      if (!a[4].is_string()) return std::nullopt;
      out.lang = a[4].get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace hx::transcription
