/*
 * Checks that opening a path yields a descriptor only for a regular file, and that links, FIFOs
 * and folders are turned away without waiting or changing anything. Each test works in its own
 * temporary folder, filled by the fixture, and compares the outcome as text, where "<ok>" stands
 * for success. File contents are read back afterwards to show that a refused open left the link's
 * target alone.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using hx::test::error_of;

// GoogleTest builds a new fixture for each test, so a file created or emptied by one is not seen
// by the next.
class RegularFile : public ::testing::Test {
 protected:
  RegularFile() {
    hx::test::write_file(dir / "plain.bin", "plain");
    hx::test::write_file(dir / "outside.bin", "outside");
    fs::create_symlink(dir / "outside.bin", dir / "link.bin");
    fs::create_directory(dir / "folder");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
  hx::test::TempDir dir;
};

TEST_F(RegularFile, OnlyARegularFileOpensAndNothingBlocks) {
  struct Case {
    std::string name;
    int flags;
    LinkPolicy links;
    std::string expected;
    ErrorKind kind;
  };
  // The kind in an "<ok>" row is only a filler; it is compared only after a failed open.
  const std::vector<Case> cases = {
      {"plain.bin", O_RDONLY, LinkPolicy::refuse, "<ok>", ErrorKind::internal},
      {"plain.bin", O_RDWR, LinkPolicy::refuse, "<ok>", ErrorKind::internal},
      {"new.bin", O_RDWR | O_CREAT, LinkPolicy::refuse, "<ok>", ErrorKind::internal},
      {"link.bin", O_RDONLY, LinkPolicy::refuse, "Refusing to open a link: link.bin", ErrorKind::invalid_input},
      {"link.bin", O_RDWR | O_CREAT, LinkPolicy::refuse, "Refusing to open a link: link.bin", ErrorKind::invalid_input},
      {"link.bin", O_RDONLY, LinkPolicy::follow, "<ok>", ErrorKind::internal},
      // Without a writer a FIFO's reading open would wait for one, and its
      // writing open without a reader fails at once.
      {"fifo", O_RDONLY, LinkPolicy::refuse, "Not a regular file: fifo", ErrorKind::invalid_input},
      {"fifo", O_WRONLY, LinkPolicy::refuse, "Not a regular file: fifo", ErrorKind::invalid_input},
      {"fifo", O_RDWR | O_CREAT, LinkPolicy::follow, "Not a regular file: fifo", ErrorKind::invalid_input},
      {"folder", O_RDONLY, LinkPolicy::refuse, "Is a directory (os error 21)", ErrorKind::io},
      {"missing.bin", O_RDONLY, LinkPolicy::refuse, "No such file or directory (os error 2)", ErrorKind::not_found},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto fd = open_regular_file(dir / c.name, c.flags, c.links);
    // A FIFO here never gets a peer, so an open that waited for one would not return in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
    EXPECT_EQ(error_of(fd), c.expected) << c.name << " flags " << c.flags;
    if (!fd) {
      EXPECT_EQ(fd.error().kind, c.kind) << c.name;
      continue;
    }
    // The descriptor blocks again: reads and writes behave as on any file.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
  }
  // The refused O_RDWR | O_CREAT open of the link must not have touched its target.
  EXPECT_EQ(hx::test::read_file(dir / "outside.bin"), "outside");
  EXPECT_EQ(error_of(require_regular_file(dir / "fifo")), "Not a regular file: fifo");
  EXPECT_EQ(error_of(require_regular_file(dir / "plain.bin")), "<ok>");
}

TEST_F(RegularFile, TruncationWaitsUntilTheFileIsKnownRegular) {
  // No link policy is passed, so this also shows that links are refused by default. Had O_TRUNC
  // taken effect on the link's target before the refusal, outside.bin would now be empty.
  auto fd = open_regular_file(dir / "link.bin", O_WRONLY | O_TRUNC);
  EXPECT_EQ(error_of(fd), "Refusing to open a link: link.bin");
  EXPECT_EQ(hx::test::read_file(dir / "outside.bin"), "outside");
  auto plain = open_regular_file(dir / "plain.bin", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(plain);
  // For a regular file the requested truncation does happen, so the 5 bytes written by the fixture
  // are gone.
  EXPECT_EQ(hx::test::read_file(dir / "plain.bin"), "");
}

}  // namespace
}  // namespace hx
