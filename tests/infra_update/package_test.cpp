/*
 * Checks that a downloaded package is recognised by its content and that the installer's bytes
 * come out of it, unpacked first when the package is a ZIP archive. The archives are built by a
 * real Python process, so the reader is tested against another implementation's output.
 */
#include <gtest/gtest.h>

#include "infra/update/package.h"
#include "infra_update/update_fixture.h"

namespace hx::infra::update {
namespace {

using test::Bytes;
using test::to_bytes;

// A ZIP archive made by Python's zipfile with the given entries.
Bytes make_zip(const test::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    test::write_file(dir / ("e" + std::to_string(i)), entries[i].second);
    // With -c, sys.argv[0] is "-c" and argv[1] the archive, so entry 0 is argv[2]. The entry name
    // is pasted into a quoted Python literal and must hold no quote or backslash.
    script += "z.write(sys.argv[" + std::to_string(i + 2) + "], '" + entries[i].first + "')\n";
  }
  script += "z.close()\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, (dir / "p.zip").string()};
  for (std::size_t i = 0; i < entries.size(); ++i) argv.push_back((dir / ("e" + std::to_string(i))).string());
  auto r = test::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The bytes are read into memory before returning, so the next call may reuse the same folder
  // and overwrite p.zip and the entry files.
  return to_bytes(test::read_file(dir / "p.zip"));
}

TEST(UpdatePackage, InstallerFormatsAreRecognised) {
  test::TempDir dir;
  // The space after the last escape also ends it; a hex digit there would be taken into the
  // escape.
  std::string msi = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi body";
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<platform::InstallerKind> kind;
    std::string installer;  // the installer's bytes
    std::string error;
  };
  const Case cases[] = {
      {"executable", to_bytes("MZ exe"), platform::InstallerKind::Executable, "MZ exe", ""},
      {"msi", to_bytes(msi), platform::InstallerKind::Msi, msi, ""},
      {"zip with an installer", make_zip(dir, {{"readme.txt", "hi"}, {"Halvex_26.12.0_x64-setup.EXE", "MZ inner"}}),
       platform::InstallerKind::Executable, "MZ inner", ""},
      {"zip without an installer", make_zip(dir, {{"readme.txt", "hi"}}), std::nullopt, "",
       "binary for the current target not found in the archive"},
      {"zip whose .exe is no installer", make_zip(dir, {{"fake.exe", "not really"}}), std::nullopt, "",
       "binary for the current target not found in the archive"},
      {"anything else", to_bytes("#!/bin/sh\n"), std::nullopt, "", "invalid updater binary format"},
      {"empty", {}, std::nullopt, "", "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recognise_package(c.bytes);
    // Failing cases have no kind, so they must leave the loop before it is dereferenced below.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->kind, *c.kind);
    EXPECT_EQ(r->bytes, to_bytes(c.installer));
  }
}

}  // namespace
}  // namespace hx::infra::update
