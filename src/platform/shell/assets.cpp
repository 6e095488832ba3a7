/*
 * Looks up embedded files by key and decompresses them, collects the hash sources for a page, and
 * maps file extensions to MIME types. The constructor builds two maps over the caller's arrays,
 * and the lookups go through those maps. The set holds views and copies none of the data, so the
 * arrays and the text they point to must outlive it.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

namespace hx::shell {

AssetSet::AssetSet(std::span<const AssetEntry> table, std::span<const CspHash> global_hashes,
                   std::span<const PageHashes> page_hashes)
    : table_(table), global_(global_hashes) {
  // emplace keeps the first entry when a key occurs twice; the later one still appears in
  // entries().
  for (std::size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].key, i);
  for (const auto& p : page_hashes) pages_.emplace(p.page, p.hashes);
}

namespace {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetSet::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli_decode(table_[it->second].brotli);
}

std::vector<CspHash> AssetSet::page_hashes(std::string_view page) const {
  // Starts from a copy of the global list, so a page without an entry of its own still gets those
  // hashes.
  std::vector<CspHash> out(global_.begin(), global_.end());
  if (auto it = pages_.find(page); it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

namespace {

// Decodes one whole Brotli stream; nothing when it is not valid.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  // This starting value just lets the loop run its first round.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Success, an error and a truncated stream (needs more input) each end the loop; the whole input
  // is offered at once, so there is nothing further to feed.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[16384];
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out past the bytes it wrote, so a partly filled chunk adds just
    // those bytes.
    out.insert(out.end(), chunk, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after the end of the stream also make the entry invalid.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // The comparison is case-sensitive: "a.png" gives image/png, but "a.PNG" and a path without a
  // dot fall through to application/octet-stream.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Pair {
    std::string_view ext, mime;
  };
  static constexpr Pair kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"map", "application/json"}, {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},         {"onnx", "application/octet-stream"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.mime;
  return "application/octet-stream";
}

}  // namespace hx::shell
