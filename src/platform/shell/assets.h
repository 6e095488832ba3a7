#pragma once
// The web interface's files carried inside the program. Each entry's key is
// its URL path ("/index.html"); its value is a raw Brotli stream. A lookup
// decodes the stored stream whole into a new buffer on every call; nothing is
// cached. Beside the table the set carries content-security hash sources: a
// global list and lists per page key.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hx::shell {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

enum class CspHashKind : std::uint8_t { Script = 0, Style = 1 };

struct CspHash {
  CspHashKind kind;
  std::string_view text;  // "'sha256-...'"
};

struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::span<const AssetEntry> table, std::span<const CspHash> global_hashes,
           std::span<const PageHashes> page_hashes);

  // Exact, byte-for-byte key match; the decoded bytes, or nothing when the key
  // is unknown or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Entries in table order.
  std::span<const AssetEntry> entries() const { return table_; }

  // The global hashes followed by those stored for `page`.
  std::vector<CspHash> page_hashes(std::string_view page) const;

 private:
  std::span<const AssetEntry> table_;
  std::span<const CspHash> global_;
  std::map<std::string_view, std::span<const CspHash>> pages_;
  std::map<std::string_view, std::size_t> index_;
};

// The MIME type the program serves a path with, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace hx::shell
