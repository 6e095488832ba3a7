/*
 * Imports the export manifests found in project folders into the export table, taking each
 * folder's name as the project id. For a folder the path runs from the first manifest candidate
 * that exists, through reading and parsing it, to one lookup and possibly one write per entry. An
 * entry's id, its own or one derived from its content, decides whether a row is already stored,
 * and stored rows are not overwritten. A failure within one project is logged and the next folder
 * follows, whereas failing to open the projects folder fails the migration.
 */
#include "storage/migrator/m005_trovel_exports_manifest_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/regular_file.h"
#include "core/time.h"
#include "core/utf8.h"
#include "platform/known_folders.h"
#include "storage/error.h"
#include "storage/migrator/migrations.h"
#include "storage/models/trovel_export.h"
#include "storage/repository/export_repository.h"

namespace hx::storage {

namespace {

constexpr std::string_view kLogTarget = "app_lib::storage::migrator::m005_trovel_exports_manifest_sync";

// Every derived id depends on these bytes. Changing one would give entries without an id new ids,
// so they would no longer match rows stored earlier and would be imported a second time.
constexpr std::array<std::uint8_t, 16> kLegacyExportNamespace = {0xa3, 0xf2, 0xc8, 0xe1, 0x4b, 0x5d, 0x4e, 0x6f,
                                                                 0x9a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};

// Decodes one UTF-8 sequence at `i`; the code point, or -1 when invalid (then `len` is 1).
long decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t n = 0;
  long cp = 0;
  // The smallest code point that needs a sequence of this length. It exposes overlong forms: the
  // bytes C0 A0 decode to 0x20, which is below 0x80 and therefore invalid, not a space.
  long min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
    min = 0x10000;
  } else
    return -1;
  // A sequence cut off by the end of the text is refused before its continuation bytes are read,
  // which keeps the loop below inside the text.
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000, which
    // is_white_space accepts.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

bool is_white_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Empty or made only of white space as Unicode defines it.
bool blank_text(std::string_view text) {
  // Empty text skips the loop and counts as blank. A malformed sequence counts as content, so such
  // text is not blank.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const long cp = decode(text, i, len);
    if (cp < 0 || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

// Through the one safe open: a FIFO or device among a project's files is
// refused at once, never waited on.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path, O_RDONLY, LinkPolicy::follow);
  if (!file) return fail(std::move(file.error()));
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    // A read interrupted by a signal delivered no data and is simply repeated; other errors fail
    // the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("the file could not be read");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text because a multi-byte character may be split between two buffer
  // fills.
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// RFC 4122 version 5 UUID of `name` in the 16-byte `ns`.
std::string uuid_v5(const std::array<std::uint8_t, 16>& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  input.append(name);
  // The buffer fits the largest digest the library produces. SHA-1 fills 20 bytes of it, and the
  // UUID uses the first 16.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  // The upper half of byte 6 becomes the version, 5, and the top two bits of byte 8 become the
  // variant, binary 10: a digest byte of 0xC7 turns into 0x57 here and would turn into 0x87 there.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

}  // namespace

// The same project, clip and format give the same id on every run, which lets a repeated import
// find its earlier row. Project "p", clip 2 and format "x" are hashed as "p:2:x".
std::string legacy_export_id(std::string_view project_id, std::int32_t clip_index, std::string_view format_id) {
  return uuid_v5(kLegacyExportNamespace, fmt::format("{}:{}:{}", project_id, clip_index, format_id));
}

// Without a known application data folder the path starts at the current directory.
std::filesystem::path legacy_projects_dir() {
  auto base = platform::app_data_dir();
  const std::filesystem::path root = base ? *base : std::filesystem::path(".");
  return root / kAppIdentifier / "projects";
}

namespace {

// <folder>/data/exports/manifest.json, then <folder>/trovel-data/exports/manifest.json.
std::vector<std::filesystem::path> manifest_candidates(const std::filesystem::path& project_dir) {
  // The order is a preference: the caller stops at the first candidate it finds, so the second is
  // not read when both exist.
  return {project_dir / "data" / "exports" / "manifest.json",
          project_dir / "trovel-data" / "exports" / "manifest.json"};
}

Status sync_manifest_entry(const Database& db, const std::string& project_id, ManifestEntry entry) {
  // A blank id is treated like a missing one. The derived id needs the entry's format_id, so it
  // has to be computed before that field is moved into the input below.
  std::string id = entry.id && !blank_text(*entry.id) ? *entry.id
                                                      : legacy_export_id(project_id, entry.clip_index, entry.format_id);
  auto stored = HX_TRY(db.query_one("SELECT * FROM trovel_exports WHERE id = ?", {sql::text(id)}));
  // The stored row is converted only to check that it can be read; if it cannot, the error ends
  // this project's import. The values of the manifest entry are not compared with it or applied to
  // it.
  if (stored) {
    HX_TRY_STATUS(trovel_export_model_from_row(*stored));
    return ok();
  }
  TrovelExportUpsertInput input;
  input.id = std::move(id);
  input.clip_index = entry.clip_index;
  input.format_id = std::move(entry.format_id);
  input.file_name = std::move(entry.file_name);
  input.relative_path = std::move(entry.relative_path);
  input.width = entry.width;
  input.height = entry.height;
  input.file_size = entry.file_size;
  input.clip_start_sec = entry.clip_start_sec;
  input.clip_end_sec = entry.clip_end_sec;
  input.exported_at = entry.exported_at && !blank_text(*entry.exported_at) ? std::move(*entry.exported_at)
                                                                           : time::now_rfc3339();
  auto written = upsert_export(db, project_id, std::move(input));
  if (!written) return fail(custom_error(written.error()));
  return ok();
}

Status sync_project_manifest(const Database& db, const std::string& project_id, const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> manifest;
  for (const auto& candidate : manifest_candidates(dir)) {
    // The error-code form does not throw, so a candidate that cannot be examined is passed over
    // like an absent one, as is a directory of that name.
    std::error_code ec;
    const auto status = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      manifest = candidate;
      break;
    }
  }
  // A folder without a manifest has nothing to import and counts as success. That also covers a
  // plain file lying among the project folders.
  if (!manifest) return ok();
  auto text = read_text_file(*manifest);
  if (!text) return fail(custom_error(text.error(), fmt::format("Cannot read manifest {}: ", manifest->string())));
  auto file = read_manifest(*text);
  if (!file) { return fail(custom_error(file.error(), fmt::format("Cannot parse manifest {}: ", manifest->string()))); }
  // The manifest was parsed in full before this loop, so one malformed entry means no entry of the
  // file is written. A database failure here stops the remaining entries of this project.
  for (auto& entry : file->exports) HX_TRY_STATUS(sync_manifest_entry(db, project_id, std::move(entry)));
  return ok();
}

// Runs the import over one projects folder (the migration passes legacy_projects_dir()).
Status sync_legacy_manifests(const Database& db, const std::filesystem::path& projects_dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(projects_dir, ec);
  // A projects folder that is missing or cannot be examined leaves nothing to import and does not
  // fail the migration.
  if (ec || !std::filesystem::is_directory(status)) return ok();
  std::filesystem::directory_iterator it(projects_dir, ec);
  if (ec) {
    return fail(
        custom_error(fmt::format("Cannot read projects directory {}: {}", projects_dir.string(), ec.message())));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& item = *it;
    // The id has to be valid text even when the folder name is not valid UTF-8; the files
    // themselves are still reached through the unchanged path.
    const std::string project_id = utf8::lossy(item.path().filename().native());
    if (auto synced = sync_project_manifest(db, project_id, item.path()); !synced) {
      log::warn(kLogTarget, "M005: manifest sync failed for project {}: {}", project_id, synced.error().text);
    }
  }
  return ok();
}

}  // namespace

Status M005TrovelExportsManifestSync::up(const Database& db) const {
  return sync_legacy_manifests(db, legacy_projects_dir());
}

}  // namespace hx::storage
