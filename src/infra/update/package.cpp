/*
 * Turns the bytes of a downloaded update into an installer package, that is, the kind of installer
 * together with its bytes. The first bytes decide the way: an installer is copied as it stands,
 * while a ZIP archive is read from memory and searched for an entry that both is named and begins
 * like an installer.
 */
#include "infra/update/package.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "core/ascii.h"

namespace hx::infra::update {
namespace {

constexpr std::array<std::uint8_t, 8> kMsiSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::optional<platform::InstallerKind> installer_kind(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t mz[] = {'M', 'Z'};
  if (starts_with(bytes, mz)) return platform::InstallerKind::Executable;
  if (starts_with(bytes, kMsiSignature)) return platform::InstallerKind::Msi;
  return std::nullopt;
}

// Just the end of the name counts, so an entry in a subfolder qualifies, and "Setup.EXE" does too
// once lowered.
bool has_installer_name(std::string name) {
  const std::string lowered = ascii_lower(name);
  return lowered.ends_with(".exe") || lowered.ends_with(".msi");
}

Result<platform::InstallerPackage> from_zip(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return fail("out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("invalid updater binary format");
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN leaves the entry usable, so the search goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail("invalid updater binary format");
    const char* name = archive_entry_pathname(entry);
    // No data needs to be read before moving on, since libarchive skips what is left of an entry
    // at the next header.
    if (archive_entry_filetype(entry) != AE_IFREG || !name || !has_installer_name(name)) continue;
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 64 * 1024> buffer;
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return fail("invalid updater binary format");
      if (n == 0) break;
      data.insert(data.end(), buffer.begin(), buffer.begin() + n);
    }
    // The content has the last word: a "setup.exe" that does not begin with a known signature is
    // passed over and the next entry is tried.
    if (auto kind = installer_kind(data)) return platform::InstallerPackage{*kind, std::move(data)};
  }
  return fail("binary for the current target not found in the archive");
}

}  // namespace

Result<platform::InstallerPackage> recognise_package(std::span<const std::uint8_t> bytes) {
  if (auto kind = installer_kind(bytes)) return platform::InstallerPackage{*kind, {bytes.begin(), bytes.end()}};
  static constexpr std::uint8_t pk[] = {'P', 'K'};
  if (starts_with(bytes, pk)) return from_zip(bytes);
  return fail("invalid updater binary format");
}

}  // namespace hx::infra::update
