// The spooler: folder and files, line order, the held policy error, and
// every failure it reports, each of which removes the run's folder (real
// failures: a file in place of the temporary folder, the descriptor limit,
// the file size limit).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "support/test_support.h"
#include "video/smart_crop/pipeline/setup/pipeline_thread.h"
#include "video/smart_crop/plumbing/spooler.h"

namespace hx::video {
namespace {
namespace fs = std::filesystem;

// Builds a sample with no faces by default, so tests can tell samples counted at all from samples
// counted as having faces. Times step by 0.2 per index.
SpoolFaceResult face(std::uint64_t index, std::size_t faces = 0) {
  SpoolFaceResult r;
  r.index = index;
  r.time = 0.2 * static_cast<double>(index);
  for (std::size_t i = 0; i < faces; ++i) r.faces.push_back({{0.5f, 0.5f, 0.1f, 0.1f}, {{0.5f, 0.5f}}, 1, {}, 0.9f});
  return r;
}

// The first detection carries the chosen source, which the interleaving test reads back from the
// file; the second has none, so both forms are written.
SpoolObjectResult object(std::uint64_t index, DetectorSource source = DetectorSource::YoloX, std::size_t poses = 0) {
  SpoolObjectResult m;
  m.index = index;
  m.time = 0.2 * static_cast<double>(index);
  m.detections.push_back({{0.1f, 0.1f, 0.2f, 0.2f}, "person", 0.8f, std::nullopt, std::nullopt, source});
  m.detections.push_back({{0.1f, 0.1f, 0.2f, 0.2f}, "cup", 0.5f, std::nullopt, std::nullopt, std::nullopt});
  for (std::size_t i = 0; i < poses; ++i) m.poses.push_back({{0, 0, 1, 1}, 0.5f, {}, {}, {}, {}, true});
  return m;
}

// Runs the spooler on this thread over messages that are already waiting.
SpoolerOutcome spool(std::vector<SpoolMessage> messages, const fs::path& temp) {
  // The channel is unbounded because nothing receives until all messages are sent; on a single
  // thread, a bounded one could block once full.
  auto [tx, rx] = make_unbounded_channel<SpoolMessage>();
  for (auto& m : messages) EXPECT_TRUE(tx.send(std::move(m)));
  // Dropping the last sender marks the end of the messages. Without it the spooler would keep
  // waiting on this same thread.
  tx.reset();
  return run_analysis_spooler_in(std::move(rx), temp);
}

// getline strips the newline and also accepts a last line without one, so a test that cares about
// the final newline has to read the raw file.
std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<fs::path> run_folders(const fs::path& temp) {
  std::vector<fs::path> out;
  // The shared folder may never have been created, and iterating a missing directory would throw.
  if (!fs::exists(temp / "halvex-vision")) return out;
  for (const auto& e : fs::directory_iterator(temp / "halvex-vision")) out.push_back(e.path());
  return out;
}

TEST(Spooler, TwoPoliciesInterleavedEachFileInArrivalOrder) {
  test::TempDir temp;
  auto [tx, rx] = make_unbounded_channel<SpoolMessage>();
  // The spooler is started before the senders, so it can write while both policies are still
  // sending.
  auto thread = PipelineThread<SpoolerOutcome>::start(
      [rx = std::move(rx), dir = temp.path()]() mutable { return run_analysis_spooler_in(std::move(rx), dir); });
  ASSERT_TRUE(thread) << thread.error().text;
  // Divisible by both 3 and 5, so the expected counts are exact: indexes 0, 3, ... 297 make 100
  // samples with faces, and 0, 5, ... 295 make 60 with poses.
  constexpr std::uint64_t kSamples = 300;
  // Each policy thread owns a copy of the sender, which goes away when the thread ends.
  std::thread face_policy([tx]() mutable {
    for (std::uint64_t i = 0; i < kSamples; ++i) ASSERT_TRUE(tx.send(face(i, i % 3 == 0 ? 2 : 0)));
  });
  std::thread object_policy([tx]() mutable {
    for (std::uint64_t i = 0; i < kSamples; ++i)
      ASSERT_TRUE(tx.send(object(i, i % 2 ? DetectorSource::Pose : DetectorSource::YoloX, i % 5 == 0)));
  });
  // The original sender has to go as well, or the channel stays open after both policies finish
  // and the join below never returns.
  tx.reset();
  face_policy.join();
  object_policy.join();
  auto joined = thread->join();
  // Two layers are checked: first that the thread itself joined, then that the spooler inside it
  // succeeded.
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().text;
  SpoolFileSet set = std::move(**joined);
  EXPECT_EQ(set.face_results, kSamples);
  EXPECT_EQ(set.object_results, kSamples);
  EXPECT_EQ(set.face_results_with_faces, kSamples / 3);
  EXPECT_EQ(set.object_results_with_poses, kSamples / 5);

  const fs::path folder = set.faces_path.parent_path();
  EXPECT_EQ(folder.parent_path(), temp / "halvex-vision");
  EXPECT_TRUE(is_uuid_text(folder.filename().string()));
  EXPECT_EQ(set.objects_path, folder / "objects.ndjson");
  // Both folders are open to their owner alone (0700), and the faces file is readable and writable
  // by the owner only (0600).
  EXPECT_EQ(fs::status(temp / "halvex-vision").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(set.faces_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const auto face_lines = lines(set.faces_path);
  const auto object_lines = lines(set.objects_path);
  ASSERT_EQ(face_lines.size(), kSamples);
  ASSERT_EQ(object_lines.size(), kSamples);
  // How the two kinds interleave is up to the scheduler, but each kind has one sender, so line i
  // of either file must hold index i. The source alternates with the index, for example Pose at 3
  // and YoloX at 4.
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    auto f = parse_face_line(face_lines[i]);
    auto o = parse_object_line(object_lines[i]);
    ASSERT_TRUE(f && o);
    EXPECT_EQ(f->index, i);
    EXPECT_EQ(o->index, i);
    EXPECT_EQ(o->detections[0].detector_source, i % 2 ? DetectorSource::Pose : DetectorSource::YoloX);
  }
  EXPECT_TRUE(test::read_file(set.faces_path).ends_with("}\n"));

  // Copied first, because the path is needed again after the set has been discarded.
  const fs::path faces_path = set.faces_path;
  set.discard();
  EXPECT_FALSE(fs::exists(folder));
  remove_analysis_spool_dir(faces_path);  // already gone: nothing happens
  // A bare file name has an empty parent path, so it names no run folder; the call only has to
  // return.
  remove_analysis_spool_dir("faces.ndjson");
}

// A run without samples still succeeds and leaves both files in place, so whoever opens them needs
// no special case.
TEST(Spooler, NoSamplesGivesTwoEmptyFiles) {
  test::TempDir temp;
  auto outcome = spool({}, temp.path());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(test::read_file(outcome->faces_path), "");
  EXPECT_EQ(test::read_file(outcome->objects_path), "");
  EXPECT_TRUE(fs::exists(outcome->objects_path));
  EXPECT_EQ(outcome->face_results + outcome->object_results, 0u);
}

// Errors travel through the same channel as results. Results and a second error follow the first
// one here, and neither may replace it or turn the outcome into a success.
TEST(Spooler, PolicyErrorIsReturnedAfterTheOtherResultsAndTheFolderGoes) {
  test::TempDir temp;
  const VisionError first{"face model failed", "evaluation_failed", true};
  std::vector<SpoolMessage> messages;
  for (std::uint64_t i = 0; i < 10; ++i) messages.emplace_back(face(i));
  messages.emplace_back(first);
  messages.emplace_back(object(0));
  messages.emplace_back(VisionError{"second", "evaluation_failed", true});
  messages.emplace_back(object(1));
  auto outcome = spool(std::move(messages), temp.path());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), first);
  EXPECT_TRUE(run_folders(temp.path()).empty()) << "the partial spool is removed";
}

TEST(Spooler, SharedFolderMustBeARealDirectoryOfThisUser) {
  test::TempDir temp;
  const fs::path mine = temp / "elsewhere";
  fs::create_directory(mine);
  // The link leads to a real directory of this user, so a check that followed links would accept
  // it and put the run's files in the other folder.
  fs::create_directory_symlink(mine, temp / "halvex-vision");
  auto linked = spool({}, temp.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text.starts_with("Cannot create analysis spool: ")) << linked.error().text;
  EXPECT_TRUE(fs::is_empty(mine));

  // Removes the link, not the directory it points to, which clears the name for a real folder with
  // a foreign owner.
  fs::remove(temp / "halvex-vision");
  fs::create_directory(temp / "halvex-vision");
  ASSERT_EQ(::chown((temp / "halvex-vision").c_str(), 65534, 65534), 0) << "the test needs to be able to chown";
  auto foreign = spool({}, temp.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text,
            "Cannot create analysis spool: " + (temp / "halvex-vision").string() + " belongs to another user");
  EXPECT_TRUE(fs::is_empty(temp / "halvex-vision"));
}

// Lowers a resource limit for the scope.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    lowered.rlim_cur = value;
    EXPECT_EQ(setrlimit(resource_, &lowered), 0);
  }
  ~ScopedLimit() { setrlimit(resource_, &saved_); }

 private:
  int resource_;
  rlimit saved_{};
};

// dup returns the lowest unused number, and RLIMIT_NOFILE is one above the highest number allowed.
// If 5 is free, a limit of 5 lets nothing new open, while 6 lets exactly one file open.
rlim_t lowest_free_descriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

// A face result whose line is exactly `length` bytes: keypoints (18 bytes
// each) come close, the digits of the index make up the rest.
SpoolFaceResult face_line_of(std::size_t length) {
  for (std::size_t k = 0;; ++k) {
    SpoolFaceResult r = face(0);
    r.faces.push_back({{0, 0, 0, 0}, std::vector<Keypoint>(k, {0.5f, 0.5f}), {}, {}, 0.5f});
    const std::size_t n = face_record_text(r).size();
    // Reached when even the line without keypoints is longer than asked, as later rounds only grow
    // it.
    if (n > length) {
      ADD_FAILURE() << "no face line of " << length << " bytes";
      return r;
    }
    // A keypoint adds at most 18 bytes, so the growing line cannot jump over this window.
    if (length - n <= 18) {
      // The index 0 already takes one digit, so a gap of 5 gives 100000, six digits. The largest
      // gap gives 10^18, which still fits 64 bits. The time was set from index 0 and does not
      // change the length.
      r.index = 1;
      for (std::size_t d = 0; d < length - n; ++d) r.index *= 10;
      EXPECT_EQ(face_record_text(r).size(), length);
      return r;
    }
  }
}

// Measures the record with an empty second label, then fills that label with letters that need no
// escape, one byte each. The length must not be below the measured size, or the unsigned
// difference wraps.
SpoolObjectResult object_line_of(std::size_t length) {
  SpoolObjectResult m = object(0);
  SpoolObjectResult r;
  r.detections.resize(2);
  r.detections[0] = {m.detections[0].box, "person", 0.8f, {}, {}, DetectorSource::YoloX};
  r.detections[1] = {m.detections[1].box, "", 0.5f, {}, {}, {}};
  m.detections[1].label.assign(length - object_record_text(r).size(), 'a');
  return m;
}

TEST(Spooler, EveryFailurePrefix) {
  signal(SIGXFSZ, SIG_IGN);  // a write past the file size limit fails with EFBIG instead
  const std::string too_large = "File too large (os error 27)";
  const std::string too_many = "Too many open files (os error 24)";
  // The messages come from a function, so each case builds fresh ones to move away. Size picks the
  // step that fails: the long records fail while being written, those of exactly kSpoolBufferSize
  // bytes only when the record is finished, and short ones not before the final flush.
  struct Case {
    const char* prefix;
    std::vector<SpoolMessage> (*messages)();
    int resource;   // RLIMIT_FSIZE or RLIMIT_NOFILE
    int extra_fds;  // for RLIMIT_NOFILE: descriptors allowed above the lowest free one
  } cases[] = {
      {"Cannot create face spool: ", [] { return std::vector<SpoolMessage>{}; }, RLIMIT_NOFILE, 0},
      {"Cannot create object spool: ", [] { return std::vector<SpoolMessage>{}; }, RLIMIT_NOFILE, 1},
      {"Cannot write face spool: ", [] { return std::vector<SpoolMessage>{face(0, 200)}; }, RLIMIT_FSIZE, 0},
      {"Cannot finish face spool record: ", [] { return std::vector<SpoolMessage>{face_line_of(kSpoolBufferSize)}; },
       RLIMIT_FSIZE, 0},
      {"Cannot write object spool: ", [] { return std::vector<SpoolMessage>{object_line_of(9000)}; }, RLIMIT_FSIZE, 0},
      {"Cannot finish object spool record: ",
       [] { return std::vector<SpoolMessage>{object_line_of(kSpoolBufferSize)}; }, RLIMIT_FSIZE, 0},
      {"Cannot flush face spool: ",
       [] {
         // Both files have data waiting, and the faces are flushed first, so theirs is the error
         // reported. The next case sends no face, which lets the flush get as far as the objects.
         return std::vector<SpoolMessage>{face(0), object(0)};
       },
       RLIMIT_FSIZE, 0},
      {"Cannot flush object spool: ", [] { return std::vector<SpoolMessage>{object(0)}; }, RLIMIT_FSIZE, 0},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    auto messages = c.messages();
    // Declared outside the inner block so the limit is lifted before the checks, which need a
    // descriptor to list the folder.
    SpoolerOutcome outcome;
    {
      // A file size limit of 0 still allows creating empty files but fails the first byte written.
      // The free descriptor is looked up here, after the setup, so the count is current.
      ScopedLimit limit(c.resource, c.resource == RLIMIT_NOFILE ? lowest_free_descriptor() + c.extra_fds : 0);
      outcome = spool(std::move(messages), temp.path());
    }
    ASSERT_FALSE(outcome) << c.prefix;
    EXPECT_EQ(outcome.error().text, std::string(c.prefix) + (c.resource == RLIMIT_NOFILE ? too_many : too_large));
    EXPECT_EQ(std::string_view(outcome.error().code), "analysis_storage_failed");
    EXPECT_TRUE(outcome.error().fatal);
    EXPECT_TRUE(run_folders(temp.path()).empty()) << c.prefix << ": the partial spool is removed";
  }

  test::TempDir temp;
  // With a plain file as the parent, the shared folder cannot be made beneath it.
  test::write_file(temp / "not-a-folder", "x");
  auto outcome = spool({}, temp / "not-a-folder");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Cannot create analysis spool: Not a directory (os error 20)");
  // The signal setting belongs to the whole process, so it is put back for the tests that follow.
  signal(SIGXFSZ, SIG_DFL);
}

}  // namespace
}  // namespace hx::video
