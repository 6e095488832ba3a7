/*
 * Checks where the data and documents folders are looked up on Linux, by setting or clearing
 * environment variables and comparing the paths. The tests go down the order of precedence: an XDG
 * variable, then the user-dirs file for documents, then a default under HOME, and an error when
 * HOME is missing too.
 */
#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "support/test_support.h"

namespace hx::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(KnownFolders, XdgVariablesWin) {
  test::FakeHome home;
  EXPECT_EQ(*app_data_dir(), home.data_home());
  EXPECT_EQ(*documents_dir(), home.documents());
}

TEST(KnownFolders, DefaultsUnderHome) {
  TempDir dir;
  // The XDG variables are cleared explicitly, since values from the developer's own session would
  // otherwise decide the result.
  ScopedEnv h("HOME", dir.path().string()), d("XDG_DATA_HOME", std::nullopt), c("XDG_CONFIG_HOME", std::nullopt),
      doc("XDG_DOCUMENTS_DIR", std::nullopt);
  EXPECT_EQ(*app_data_dir(), dir / ".local/share");
  EXPECT_EQ(*documents_dir(), dir / "Documents");
  // A relative XDG value is ignored, as the XDG rules say.
  ScopedEnv rel("XDG_DATA_HOME", "relative/path");
  // `rel` overrides the cleared variable, yet the answer is the same default as before.
  EXPECT_EQ(*app_data_dir(), dir / ".local/share");
}

TEST(KnownFolders, UserDirsFileNamesDocuments) {
  TempDir dir;
  // With the config variable cleared, the file is looked for in .config under HOME. The documents
  // variable has to be absent as well, because it would win over the file.
  ScopedEnv h("HOME", dir.path().string()), c("XDG_CONFIG_HOME", std::nullopt), doc("XDG_DOCUMENTS_DIR", std::nullopt);
  // The value contains a literal $HOME, which the lookup has to expand to the temporary folder.
  // The comment line before it must be skipped.
  test::write_file(dir / ".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(*documents_dir(), dir / "Dokumente");
}

TEST(KnownFolders, NoHomeIsAnError) {
  // Both the XDG variables and HOME must be gone for the error to appear.
  ScopedEnv h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt), doc("XDG_DOCUMENTS_DIR", std::nullopt);
  EXPECT_FALSE(app_data_dir());
  EXPECT_FALSE(documents_dir());
}

}  // namespace
}  // namespace hx::platform
