// The analysis spool of a whole range: the spooler thread writes the face and
// object lines of a 10-minute range at 5 samples a second (10 faces and 20
// objects a sample), then the lines are read back and parsed one by one as
// the finalisation reads them. Results arrive with a small backlog, as they do
// from the policies. Runs a 1-minute range alternately with the 10-minute one
// to show that memory does not grow with the range.
//
// Reports lines per second, the share of a real-time analysis of the range
// (goal: under 2 %) and the process's peak resident memory after each length.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "video/smart_crop/pipeline/setup/pipeline_thread.h"
#include "video/smart_crop/plumbing/spooler.h"

using namespace hx::video;
using Clock = std::chrono::steady_clock;

namespace {

SpoolFaceResult face(std::uint64_t i) {
  SpoolFaceResult r;
  r.index = i;
  r.time = 0.2 * static_cast<double>(i);
  for (int f = 0; f < 10; ++f) {
    const float x = 0.05f * static_cast<float>(f) + 0.001f * static_cast<float>(i % 97);
    r.faces.push_back(
        {{x, 0.31f, 0.07f, 0.12f},
         {{x + 0.01f, 0.33f}, {x + 0.05f, 0.33f}, {x + 0.03f, 0.36f}, {x + 0.02f, 0.39f}, {x + 0.04f, 0.39f}},
         std::nullopt,
         std::nullopt,
         0.8731f});
  }
  r.display_width = 1920;
  r.display_height = 1080;
  r.face_bucket = i % 5 == 0;
  r.duration_ms = 14;
  return r;
}

SpoolObjectResult object(std::uint64_t i) {
  SpoolObjectResult m;
  m.index = i;
  m.time = 0.2 * static_cast<double>(i);
  for (int d = 0; d < 20; ++d) {
    const float x = 0.04f * static_cast<float>(d) + 0.0007f * static_cast<float>(i % 89);
    m.detections.push_back({{x, 0.2f, 0.11f, 0.4f},
                            d % 3 ? "person" : "cell phone",
                            0.6123f,
                            std::nullopt,
                            std::nullopt,
                            d % 4 ? DetectorSource::YoloX : DetectorSource::Pose});
  }
  m.poses.push_back({{0.1f, 0.1f, 0.3f, 0.8f},
                     0.7f,
                     {},
                     {},
                     NormalizedBox{0.15f, 0.1f, 0.1f, 0.1f},
                     NormalizedBox{0.12f, 0.25f, 0.2f, 0.3f},
                     true});
  m.motion_signal = MotionSignal{{0.2f, 0.2f, 0.4f, 0.4f}, 0.42f};
  m.duration_ms = 31;
  m.pose_duration_ms = 6;
  return m;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Figures {
  double seconds = 0;
  std::uint64_t lines = 0;
};

Figures spool_range(std::uint64_t samples) {
  const auto started = Clock::now();
  auto [tx, rx] = hx::make_unbounded_channel<SpoolMessage>();
  auto spooler = PipelineThread<SpoolerOutcome>::start(
      [rx = std::move(rx)]() mutable { return run_analysis_spooler(std::move(rx)); });
  if (!spooler) {
    std::fprintf(stderr, "spooler did not start: %s\n", spooler.error().text.c_str());
    std::exit(1);
  }
  for (std::uint64_t i = 0; i < samples; ++i) {
    while (tx.len() > 64) std::this_thread::yield();  // the policies' pace: a small backlog at most
    tx.send(face(i));
    tx.send(object(i));
  }
  tx.reset();
  auto outcome = spooler->join();
  if (!outcome || !*outcome) {
    std::fprintf(stderr, "spooler failed: %s\n", outcome ? outcome->error().text.c_str() : "crashed");
    std::exit(1);
  }
  SpoolFileSet set = std::move(**outcome);
  std::ifstream faces(set.faces_path), objects(set.objects_path);
  std::string face_line, object_line;
  std::uint64_t read = 0;
  while (std::getline(faces, face_line) && std::getline(objects, object_line)) {
    if (!parse_face_line(face_line) || !parse_object_line(object_line)) {
      std::fprintf(stderr, "line %llu does not read back\n", static_cast<unsigned long long>(read));
      std::exit(1);
    }
    ++read;
  }
  if (read != samples) {
    std::fprintf(stderr, "read %llu of %llu samples\n", static_cast<unsigned long long>(read),
                 static_cast<unsigned long long>(samples));
    std::exit(1);
  }
  set.discard();
  return {std::chrono::duration<double>(Clock::now() - started).count(), 2 * samples};
}

}  // namespace

int main() {
  constexpr std::uint64_t kShort = 60 * 5;  // 1 minute at 5 samples a second
  constexpr std::uint64_t kLong = 600 * 5;  // 10 minutes
  std::vector<double> long_times, short_times;
  long rss_after_short = 0, rss_after_long = 0;
  for (int round = 0; round < 3; ++round) {
    short_times.push_back(spool_range(kShort).seconds);
    if (round == 0) rss_after_short = peak_rss_kib();
    long_times.push_back(spool_range(kLong).seconds);
    if (round == 0) rss_after_long = peak_rss_kib();
  }
  std::sort(long_times.begin(), long_times.end());
  std::sort(short_times.begin(), short_times.end());
  const double med = long_times[1];
  std::printf("10-minute range, 5 samples/s, 10 faces + 20 objects a sample: %llu lines written and read back\n",
              static_cast<unsigned long long>(2 * kLong));
  std::printf("  seconds min/median/max: %.3f / %.3f / %.3f\n", long_times[0], med, long_times[2]);
  std::printf("  lines per second (median): %.0f\n", static_cast<double>(2 * kLong) / med);
  std::printf("  share of a real-time analysis (600 s): %.3f %% (goal < 2 %%)\n", 100.0 * med / 600.0);
  std::printf("  1-minute range seconds min/median/max: %.3f / %.3f / %.3f\n", short_times[0], short_times[1],
              short_times[2]);
  std::printf("  peak resident memory after 1 min: %ld KiB, after 10 min: %ld KiB (ratio %.2f)\n", rss_after_short,
              rss_after_long, static_cast<double>(rss_after_long) / static_cast<double>(rss_after_short));
  return 0;
}
