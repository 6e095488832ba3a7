// Finalisation over hand-written spool files: chunks and their figures, the
// checks of both spools, the tracking-off filter, face pixel boxes and the
// persons added from poses.
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/recording_view.h"
#include "support/test_support.h"
#include "video/smart_crop/finalize/finalize.h"

namespace hx::video {
namespace {

// Only even indexes set face_bucket, which is where the expected face sample count of (n + 1) / 2
// comes from. The fixed duration and pass count make the totals plain multiples of n.
SpoolFaceResult face_record(std::uint64_t i) {
  SpoolFaceResult r;
  r.index = i;
  r.time = 0.2 * static_cast<double>(i);
  r.display_width = 1920;
  r.display_height = 1080;
  r.face_bucket = i % 2 == 0;
  r.duration_ms = 3;
  r.recovery_passes = 1;
  r.faces.push_back({{0.4f, 0.2f, 0.2f, 0.3f}, {{0.5f, 0.3f}}, std::nullopt, std::nullopt, 0.9f});
  return r;
}

// The durations 5 and 2 differ from the 3 of the face record, so a total built from the wrong
// field shows up.
SpoolObjectResult object_record(std::uint64_t i) {
  SpoolObjectResult r;
  r.index = i;
  r.time = 0.2 * static_cast<double>(i);
  r.duration_ms = 5;
  r.pose_duration_ms = 2;
  r.recovery_passes = 2;
  r.detections.push_back({{0.1f, 0.1f, 0.3f, 0.6f}, "person", 0.9f, std::nullopt, std::nullopt, DetectorSource::YoloX});
  return r;
}

// Member order matters: spools takes its paths from dir, and context is built from view and flag,
// so each must stand below what it uses. Destruction runs the other way round, and dir goes last.
struct Fixture {
  test::TempDir dir;
  SpoolFileSet spools{dir / "faces.ndjson", dir / "objects.ndjson"};
  std::shared_ptr<test::RecordingView> view = std::make_shared<test::RecordingView>();
  NativeJobCancelFlag flag;
  NativeJobContext context = new_native_job_context(view, "frontend", "analysis-1", flag);

  ~Fixture() { spools.faces_path.clear(); }  // the temp folder removes itself

  // Writes n matching records to both spools. The streams close at the end of the function, so
  // everything is on disk before finalisation reads it. Binary mode keeps the line ending exactly
  // as passed in.
  void write(std::uint64_t n, const std::string& eol = "\n") {
    std::ofstream f(spools.faces_path, std::ios::binary), o(spools.objects_path, std::ios::binary);
    for (std::uint64_t i = 0; i < n; ++i) {
      f << face_record_text(face_record(i)) << eol;
      o << object_record_text(object_record(i)) << eol;
    }
  }

  // The payloads of the progress messages sent so far.
  std::vector<json::Json> payloads() { return test::job_payloads(*view); }
};

TEST(Finalize, ChunksOfThirtyTwoWithTheirPercentAndQueue) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint32_t> percents;
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> queued;
  } cases[] = {{0, {}, {}, {}}, {1, {100}, {1}, {0}}, {33, {99, 100}, {32, 1}, {1, 0}}};
  // With 33 samples the first chunk holds 32 and reports 99 percent with 33 - 32 = 1 still queued;
  // the second holds 1 and reports 100 with none queued. Zero samples succeed without a chunk or a
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // The view collects scripts for as long as it lives, so a fixture shared between cases would
    // mix their messages.
    Fixture fx;
    fx.write(c.n);
    auto r = finalize_analysis(c.n, fx.spools, true, fx.context);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->subject_samples, c.n);
    // Counts the even indexes from 0 to n - 1: 17 of 33 samples.
    EXPECT_EQ(r->face_samples, (c.n + 1) / 2);
    EXPECT_EQ(r->chunks, c.percents.size());
    EXPECT_EQ(r->face_inference_ms, 3 * c.n);
    EXPECT_EQ(r->object_inference_ms, 5 * c.n);
    // The total for one sample is 7, the object time 5 plus the pose time 2. The face time of 3 is
    // not added on top, which would give 10.
    EXPECT_EQ(r->inference_ms, 7 * c.n);
    EXPECT_EQ(r->object_recovery_passes, 2 * c.n);
    EXPECT_EQ(r->face_device, VisionDevice::Cpu);
    const auto sent = fx.payloads();
    ASSERT_EQ(sent.size(), c.percents.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(sent[k]["phase"], "inferencing");
      EXPECT_EQ(sent[k]["percent"], c.percents[k]);
      EXPECT_EQ(sent[k]["subjectSamples"].size(), c.sizes[k]);
      EXPECT_EQ(sent[k]["queuedDetections"], c.queued[k]);
    }
    if (c.n == 1) {
      // One face track is not confirmed yet in its first sample; the person is.
      EXPECT_EQ(sent[0]["faceSamples"].size(), 1u);
      EXPECT_EQ(sent[0]["subjectSamples"][0]["autoflipFaces"].size(), 0u);
    }
  }
}

TEST(Finalize, RefusesSpoolsThatDoNotHoldTheSamples) {
  struct Case {
    const char* what;
    // Runs after three good records are in both spools. Opening a stream here truncates the file,
    // so a case replaces one spool and leaves the other intact.
    std::function<void(Fixture&)> spoil;
    std::string message;
  } cases[] = {
      {"a face spool one line short",
       [](Fixture& fx) {
         std::ofstream f(fx.spools.faces_path, std::ios::binary);
         // Two lines for three samples, so the reader runs out at the third.
         for (int i = 0; i < 2; ++i) f << face_record_text(face_record(i)) << "\n";
       },
       "Unexpected end of face analysis spool"},
      {"an object line with the wrong index",
       [](Fixture& fx) {
         std::ofstream o(fx.spools.objects_path, std::ios::binary);
         // Writes the indexes 0, 2, 2. The second line is well formed and fails only because its
         // index differs from its position.
         for (int i = 0; i < 3; ++i) o << object_record_text(object_record(i == 1 ? 2 : i)) << "\n";
       },
       "Analysis spool ordering mismatch at sample 1"},
      {"a truncated line",
       [](Fixture& fx) {
         std::ofstream o(fx.spools.objects_path, std::ios::binary);
         const std::string line = object_record_text(object_record(0));
         // The second line stops halfway and has no line ending. It must be reported as a parse
         // error, not as a spool that ended too early.
         o << line << "\n" << line.substr(0, line.size() / 2);
       },
       "Cannot parse object analysis spool: "},
      {"a line that is not UTF-8",
       [](Fixture& fx) {
         std::ofstream f(fx.spools.faces_path, std::ios::binary);
         // The byte 0xff cannot occur in UTF-8, so this is a read error and comes before any JSON
         // parsing.
         f << "\xff\xfe\n";
       },
       "Cannot read face analysis spool: stream did not contain valid UTF-8"},
      {"a missing spool", [](Fixture& fx) { std::filesystem::remove(fx.spools.objects_path); },
       "Cannot read object analysis spool: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    fx.write(3);
    c.spoil(fx);
    auto r = finalize_analysis(3, fx.spools, true, fx.context);
    ASSERT_FALSE(r);
    // Messages that end in a colon go on with detail that is not fixed here, so only the beginning
    // is compared.
    EXPECT_EQ(r.error().text.substr(0, c.message.size()), c.message) << r.error().text;
    EXPECT_EQ(std::string_view(r.error().code), "analysis_storage_failed");
    EXPECT_TRUE(r.error().fatal);
  }
}

TEST(Finalize, LinesEndingInCrLfAndALastLineWithoutOne) {
  Fixture fx;
  fx.write(2, "\r\n");
  EXPECT_TRUE(finalize_analysis(2, fx.spools, false, fx.context));
  fx.view->scripts.clear();
  {
    // Reopening truncates the earlier files. The single record in each has no line ending, so the
    // end of the file must count as the end of the line.
    std::ofstream f(fx.spools.faces_path, std::ios::binary), o(fx.spools.objects_path, std::ios::binary);
    f << face_record_text(face_record(0));
    o << object_record_text(object_record(0));
  }
  EXPECT_TRUE(finalize_analysis(1, fx.spools, false, fx.context));
}

TEST(Finalize, ACancelledJobEndsAtTheNextChunk) {
  Fixture fx;
  // Uncancelled, 40 samples would make two chunks and two messages. The flag is set before the
  // call, so not even the first one is sent.
  fx.write(40);
  fx.flag.cancel();
  auto r = finalize_analysis(40, fx.spools, true, fx.context);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string_view(r.error().code), "cancelled");
  EXPECT_TRUE(fx.view->scripts.empty());
}

TEST(Finalize, TrackingOffKeepsFacesFromSixTenthsAndEveryPixelBox) {
  Fixture fx;
  SpoolFaceResult f = face_record(0);
  // One face lies exactly on the limit of 0.6 and one just below it. With tracking off only the
  // first becomes an autoflip face, while faceSamples keeps the pixel boxes of both.
  f.faces = {{{0.005f, 0.5f, 0.1f, 0.2f}, {}, std::nullopt, std::nullopt, 0.6f},
             {{0.5f, 0.5f, 0.1f, 0.2f}, {}, std::nullopt, std::nullopt, 0.5999f}};
  {
    // The inner scope closes both streams, so the records are flushed before finalisation opens
    // the files.
    std::ofstream fo(fx.spools.faces_path, std::ios::binary), o(fx.spools.objects_path, std::ios::binary);
    fo << face_record_text(f) << "\n";
    o << object_record_text(object_record(0)) << "\n";
  }
  ASSERT_TRUE(finalize_analysis(1, fx.spools, false, fx.context));
  const auto sent = fx.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["subjectSamples"][0]["autoflipFaces"].size(), 1u);
  ASSERT_EQ(sent[0]["faceSamples"][0]["faces"].size(), 2u);

  // The box grows by 8 percent of its size on each side and is cut at the picture edge. Vertically
  // 540 - 17.28 = 522.72 and 216 + 34.56 = 250.56. On the left 9.6 - 15.36 is negative and becomes
  // 0, so the width runs from 0 to the right edge, 9.6 + 192 + 15.36 = 216.96.
  const PixelBox p = face_pixel_box({0.005f, 0.5f, 0.1f, 0.2f}, 1920, 1080);
  EXPECT_FLOAT_EQ(p.x, 0.0f);
  EXPECT_NEAR(p.y, 522.72f, 0.01f);
  EXPECT_NEAR(p.width, 216.96f, 0.01f);
  EXPECT_NEAR(p.height, 250.56f, 0.01f);
}

TEST(Finalize, PersonsFromPoses) {
  SpoolPoseSubject pose;
  pose.box = {0.0f, 0.0f, 0.5f, 0.5f};
  pose.score = 0.8f;
  pose.track_id = 1'000'007;
  SampleDetection person;
  person.label = "PERSON";
  // The pose box has area 0.25. A person box of height 0.25 inside it has area 0.125, an IoU of
  // exactly 0.5, which counts as covered; height 0.245 gives 0.49 and does not. The last two cases
  // place the person far away, so coverage cannot be the reason that nothing is added.
  struct Case {
    const char* what;
    NormalizedBox person_box;
    std::optional<std::uint64_t> track_id;
    std::optional<bool> predicted;
    std::size_t added;
  } cases[] = {
      {"covered at IoU 0.5 by a person in capitals", {0.0f, 0.0f, 0.5f, 0.25f}, 1'000'007, std::nullopt, 0},
      {"not covered at IoU 0.49", {0.0f, 0.0f, 0.5f, 0.245f}, 1'000'007, std::nullopt, 1},
      {"no track, no person", {0.9f, 0.9f, 0.1f, 0.1f}, std::nullopt, std::nullopt, 0},
      {"a predicted pose adds nothing", {0.9f, 0.9f, 0.1f, 0.1f}, 1'000'007, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pose.track_id = c.track_id;
    pose.predicted = c.predicted;
    person.box = c.person_box;
    std::vector<SampleDetection> subjects{person};
    add_persons_from_poses({pose, pose}, subjects);  // the second copy is covered by the first
    // New persons are appended behind the existing subject, which stays at index 0.
    ASSERT_EQ(subjects.size(), 1 + c.added);
    if (c.added) {
      EXPECT_EQ(subjects[1].label, "person");
      EXPECT_EQ(subjects[1].detector_source, "pose");
      EXPECT_EQ(subjects[1].track_id, 1'000'007u);
    }
  }
}

}  // namespace
}  // namespace hx::video
