/*
 * Checks that a whole-file write either replaces its target completely or leaves the old file as
 * it was. Each test works in a temporary folder of its own, reads the result back as raw bytes and
 * lists the folder, so that anything beside the target shows.
 */
#include "core/whole_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so the test of an empty file also needs
// names_in to show that it exists.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything in the folder, so a temporary file left behind shows.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Read without setting it, which would touch every thread's new files.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is octal: for "Umask:", a tab and "0022", substr drops the label, stoul skips the
    // tab, and base 8 gives 022.
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

TEST(WholeFile, ReplacesContentAndLeavesNothingBeside) {
  test::TempDir dir;
  ASSERT_TRUE(write_whole_file(dir / "a.json", std::string_view("a longer first content")));
  // Shorter than the first text, so a tail left from the old content would show.
  ASSERT_TRUE(write_whole_file(dir / "a.json", std::string_view("{\"k\":1}")));
  EXPECT_EQ(content(dir / "a.json"), "{\"k\":1}");
  const std::vector<std::uint8_t> bytes = {0, 1, 0xFF};
  ASSERT_TRUE(write_whole_file(dir / "b.bin", bytes));
  // The length is given because the literal starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(content(dir / "b.bin"), std::string("\0\1\xFF", 3));
  ASSERT_TRUE(write_whole_file(dir / "empty", std::string_view()));
  EXPECT_EQ(content(dir / "empty"), "");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "b.bin", "empty"}));

  // One mode for every new file: 0666 less the umask.
  const mode_t mask = process_umask();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
  // With a umask of 022 this is 0644; a file left with the 0600 that mkstemp gives would fail.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A write that cannot finish keeps the old file and leaves no temporary one.
TEST(WholeFile, FailureKeepsTheOldFileAndSaysWhy) {
  test::TempDir dir;
  test::write_file(dir / "kept.txt", "old");
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path path;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {dir / "missing/a.txt", "No such file or directory (os error 2)", ErrorKind::not_found},
      {dir / "folder", "Is a directory (os error 21)", ErrorKind::io},
      {dir / "kept.txt/inner", "Not a directory (os error 20)", ErrorKind::io},
  };
  for (const auto& c : cases) {
    auto written = write_whole_file(c.path, std::string_view("new"));
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().text, c.text) << c.path;
    EXPECT_EQ(written.error().kind, c.kind) << c.path;
  }
  EXPECT_EQ(content(dir / "kept.txt"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "kept.txt"}));
  // names_in does not look into subfolders, so a temporary file left in here needs its own check.
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

}  // namespace
}  // namespace hx
