/*
 * Turns manifest text into typed entries by parsing it to an ordered document and then descending
 * from the document to its export list and on to single entries. An entry may come as an object or
 * as an array, and both forms end in read_member, which addresses a member by its index in
 * kMembers. The first error met at any depth is returned at once through HX_TRY, so entries read
 * before it are dropped with it.
 */
#include "storage/migrator/legacy_manifest.h"

#include <array>
#include <set>

#include "core/json.h"

namespace hx::storage {

namespace {

using json::Json;
using json::Ordered;

// The reader's typed reads work on the plain document type.
Json plain(const Ordered& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = plain(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(plain(e));
    return out;
  }
  // Signed and unsigned integers are copied as separate kinds, so a value above the signed 64-bit
  // maximum reaches the typed read unchanged instead of wrapping to a negative one.
  switch (v.type()) {
    case Ordered::value_t::null: return Json(nullptr);
    case Ordered::value_t::boolean: return Json(v.get<bool>());
    case Ordered::value_t::number_integer: return Json(v.get<std::int64_t>());
    case Ordered::value_t::number_unsigned: return Json(v.get<std::uint64_t>());
    case Ordered::value_t::number_float: return Json(v.get<double>());
    case Ordered::value_t::string: return Json(v.get<std::string>());
    default: return Json(nullptr);
  }
}

// The position in this list is the index used by kRequired, by the switch in read_member and by
// the array form of an entry. A change of order here must be made in all of them.
constexpr std::array<std::string_view, 11> kMembers = {"id",           "clipIndex",    "formatId",  "fileName",
                                                       "relativePath", "width",        "height",    "fileSize",
                                                       "exportedAt",   "clipStartSec", "clipEndSec"};
constexpr std::array<bool, 11> kRequired = {false, true, true, true, true, true, true, true, false, false, false};

// Reads member `index` of an entry from its value.
Status read_member(ManifestEntry& e, std::size_t index, const Json& v) {
  // An index without a case falls through to ok() and leaves its field at the default, so a new
  // member needs a case here as well.
  switch (index) {
    case 0: e.id = HX_TRY(json::read<std::optional<std::string>>(v)); break;
    case 1: e.clip_index = HX_TRY(json::read<std::int32_t>(v)); break;
    case 2: e.format_id = HX_TRY(json::read<std::string>(v)); break;
    case 3: e.file_name = HX_TRY(json::read<std::string>(v)); break;
    case 4: e.relative_path = HX_TRY(json::read<std::string>(v)); break;
    case 5: e.width = HX_TRY(json::read<std::int32_t>(v)); break;
    case 6: e.height = HX_TRY(json::read<std::int32_t>(v)); break;
    case 7: e.file_size = HX_TRY(json::read<std::int64_t>(v)); break;
    case 8: e.exported_at = HX_TRY(json::read<std::optional<std::string>>(v)); break;
    case 9: e.clip_start_sec = HX_TRY(json::read<std::optional<double>>(v)); break;
    case 10: e.clip_end_sec = HX_TRY(json::read<std::optional<double>>(v)); break;
  }
  return ok();
}

Result<ManifestEntry> read_entry(const Ordered& v) {
  ManifestEntry e;
  if (v.is_array()) {
    // Values in an array carry no names, so only the exact length ties each to its member; an
    // array of ten fails here before any value is read.
    if (v.size() != kMembers.size()) {
      return fail(json::invalid_length(v.size(), "struct ManifestEntry with 11 elements"));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) HX_TRY_STATUS(read_member(e, i, plain(v[i])));
    return e;
  }
  if (!v.is_object()) return fail(json::invalid_type(plain(v), "struct ManifestEntry"));
  // Records presence separately from the value, because a clip_index of 0 in the entry could not
  // be told from a missing clipIndex.
  std::array<bool, 11> seen{};
  // Members in document order, as the reader meets them.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (it.key() != kMembers[i]) continue;
      seen[i] = true;
      HX_TRY_STATUS(read_member(e, i, plain(it.value())));
    }
  }
  // Runs after all present members were read, so a wrong kind is reported before a missing member:
  // {"clipIndex": "x"} fails on the type, not on the absent formatId.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (kRequired[i] && !seen[i]) return fail(json::missing_field(kMembers[i]));
  }
  return e;
}

Result<ManifestFile> read_exports(const Ordered& list) {
  if (!list.is_array()) return fail(json::invalid_type(plain(list), "a sequence"));
  ManifestFile file;
  file.exports.reserve(list.size());
  for (const auto& entry : list) file.exports.push_back(HX_TRY(read_entry(entry)));
  return file;
}

}  // namespace

Result<ManifestFile> read_manifest(std::string_view text) {
  // The JSON library would pass over a byte-order mark; this format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  const auto doc = HX_TRY(json::parse_ordered(text));
  // In the positional form the outer array stands for the file and its single element is the
  // export list, so [[]] gives no exports while [] fails on its length of 0.
  if (doc.is_array()) {
    if (doc.size() != 1) return fail(json::invalid_length(doc.size(), "struct ManifestFile with 1 element"));
    return read_exports(doc[0]);
  }
  if (!doc.is_object()) return fail(json::invalid_type(plain(doc), "struct ManifestFile"));
  auto exports = doc.find("exports");
  if (exports == doc.end()) return fail(json::missing_field("exports"));
  return read_exports(*exports);
}

}  // namespace hx::storage
