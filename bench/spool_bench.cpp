// The analysis spool of a whole range: the spooler thread writes the face and
// object lines of a 10-minute range at 5 samples a second (10 faces and 20
// objects a sample), then the lines are read back and parsed one by one as
// the finalisation reads them. Results arrive with a small backlog, as they do
// from the policies. A 1-minute range runs alternately with the 10-minute one
// to show that memory does not grow with the range.
//
// No outside anchor: the lines are this program's own spool format, written
// by its own thread and read back by its own parser, and no outside tool
// writes or reads them. Each range is a whole exec'd process of this
// program, `--spool SAMPLES`, printing the lines it wrote and read back
// (checked against the range); one warm-up pair, five pairs, the order
// alternating; prints the CPU and wall time of both and the peak resident
// memory of each process (from wait4), with the share of a real-time
// analysis of the range (goal: under 2 %).
//
//   spool_bench            (under `taskset -c …` to pin the processes)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_pairs.h"
#include "video/smart_crop/pipeline/setup/pipeline_thread.h"
#include "video/smart_crop/plumbing/spooler.h"

using namespace hx::video;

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

std::uint64_t spool_range(std::uint64_t samples) {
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
  return 2 * read;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--spool") == 0) {
    std::printf("lines=%llu\n", static_cast<unsigned long long>(spool_range(std::strtoull(argv[2], nullptr, 10))));
    return 0;
  }
  constexpr std::uint64_t kShort = 60 * 5;  // 1 minute at 5 samples a second
  constexpr std::uint64_t kLong = 600 * 5;  // 10 minutes
  long short_kib = 0, long_kib = 0;
  auto side = [](std::uint64_t samples, long& peak) {
    return [samples, &peak] {
      const hx::bench::ProcessRun r =
          hx::bench::run_process({hx::bench::self_program(), "--spool", std::to_string(samples)});
      hx::bench::require_same("lines", hx::bench::value_after(r.out, "lines="), 2.0 * static_cast<double>(samples));
      peak = std::max(peak, r.max_rss_kib);
      return hx::bench::cost_of(r);
    };
  };
  const hx::bench::PairSeries s = hx::bench::alternate_pairs(5, side(kLong, long_kib), side(kShort, short_kib));
  std::printf(
      "analysis spool, 5 samples/s, 10 faces + 20 objects a sample: %llu lines written and read back for "
      "10 minutes, %llu for 1 minute\n",
      static_cast<unsigned long long>(2 * kLong), static_cast<unsigned long long>(2 * kShort));
  hx::bench::report_sides("spool of a range, written and read back",
                          "the spool format is this program's own, no outside tool writes or reads it",
                          "10-minute range", "1-minute range", s);
  const double med = hx::bench::stats(s.ours_wall).median;
  std::printf(
      "    10-minute range: %.0f lines/s (median wall, process start included), %.3f %% of a real-time "
      "analysis of 600 s (goal < 2 %%)\n",
      static_cast<double>(2 * kLong) / med, 100.0 * med / 600.0);
  std::printf("    peak resident memory: 1-minute process %ld KiB, 10-minute process %ld KiB (ratio %.2f)\n", short_kib,
              long_kib, static_cast<double>(long_kib) / static_cast<double>(short_kib));
  return 0;
}
