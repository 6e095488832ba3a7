// Decoding costs of the detectors' outputs. YOLOX: a batch of 8 images of
// 714,000 floats where every row lies below the objectness gate, and where
// 1 % of the rows pass it, beside a plain loop that only reads the
// objectness column (the floor the all-below case is held to: within 1.5 x).
// Face: decoding a batch of 8 images of the nine SCRFD outputs with a few
// faces each.
//
// No outside anchor: these are the model outputs' layouts as this program
// reads them, and no outside tool decodes them (the plain loop is a floor of
// this program's own, printed beside, not an anchor). Each case is a whole
// exec'd process of this program, `--case NAME ROUNDS`, that makes the same
// tensors and decodes them ROUNDS times, printing what it found (checked to
// be the same in every run of a case); the all-below case alternates with
// the plain loop and the 1 % case with the face decode, one warm-up pair and
// five pairs each; prints the CPU and wall time of every case.
//
//   vision_decode_bench            (under `taskset -c …` to pin the processes)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "process_pairs.h"
#include "support/scrfd_tensors.h"
#include "vision/face.h"
#include "vision/yolox.h"

namespace {

using namespace hx::vision;

constexpr std::size_t kBatch = 8;
constexpr int kRounds = 2000;

// The tensors of every case (made alike in every process), then `name`
// decoded `rounds` times; prints the count found in the last round.
int case_main(const std::string& name, int rounds) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> low(0.0f, 0.099f), any(0.0f, 1.0f);
  std::vector<std::vector<float>> below{std::vector<float>(kBatch * kYoloxFloatsPerImage)};
  for (auto& v : below[0]) v = low(rng);
  std::vector<std::vector<float>> some = below;
  for (std::size_t row = 0; row < kBatch * 8400; ++row)
    if (row % 100 == 0) {
      float* p = some[0].data() + row * kYoloxValuesPerRow;
      p[4] = 0.5f + 0.5f * any(rng);
      for (int c = 0; c < 80; ++c) p[5 + c] = any(rng);
    }
  std::vector<std::string> labels(80, "label");
  const InputTransform lb{1.0f / 3, 0, 0, 1920, 1080};
  // Face: eight images, each with a cluster of anchors around three faces.
  auto face = hx::test::scrfd_outputs(kBatch);
  for (int si = 0; si < 3; ++si) {
    std::size_t n = 640 / (8u << si);
    for (auto& v : face[si]) v = 0.45f * any(rng);
    for (auto& v : face[3 + si]) v = 1.0f + any(rng);
    for (auto& v : face[6 + si]) v = any(rng) - 0.5f;
    for (std::size_t b = 0; b < kBatch; ++b)
      for (std::size_t f = 0; f < 3; ++f)
        for (std::size_t d = 0; d < 4; ++d) {
          std::size_t r = 5 + 3 * f + d / 2, c = 7 + 2 * f + d % 2;
          face[si][((r * n + c) * kBatch + b) * 2] = 0.6f + 0.3f * any(rng);
        }
  }

  std::size_t found = 0;
  for (int round = 0; round < rounds; ++round) {
    found = 0;
    if (name == "plain") {
      const float* p = below[0].data();
      for (std::size_t row = 0; row < kBatch * 8400; ++row, p += kYoloxValuesPerRow) found += p[4] >= 0.1f;
    } else if (name == "below" || name == "some") {
      std::uint64_t skipped = 0;
      for (std::size_t b = 0; b < kBatch; ++b)
        found +=
            decode_yolox_output(name == "below" ? below : some, b, kYoloxFloatsPerImage, labels, lb, skipped)->size();
      found += skipped;
    } else if (name == "face") {
      for (std::uint32_t b = 0; b < kBatch; ++b) found += decode_scrfd(face, kBatch, b, lb)->size();
    } else {
      return 2;
    }
  }
  std::printf("found=%zu\n", found);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) return case_main(argv[2], std::atoi(argv[3]));
  std::map<std::string, double> found;
  auto side = [&found](const char* name) {
    return [name, &found] {
      const hx::bench::ProcessRun r =
          hx::bench::run_process({hx::bench::self_program(), "--case", name, std::to_string(kRounds)});
      const double n = hx::bench::value_after(r.out, "found=");
      if (!found.count(name)) found[name] = n;
      // The plain loop counts rows at the gate, none here; the others count at least the rows they skipped.
      if (n < 0 || n != found[name]) {
        std::fprintf(stderr, "%s: found %.0f, another run %.0f\n", name, n, found[name]);
        std::exit(1);
      }
      return hx::bench::cost_of(r);
    };
  };
  const char* why = "the detectors' output layouts as this program reads them; no outside tool decodes them";
  std::printf("detector output decoding, batches of 8, %d rounds a process (tensors made in every process)\n", kRounds);
  const hx::bench::PairSeries yolox = hx::bench::alternate_pairs(5, side("below"), side("plain"));
  hx::bench::report_sides("YOLOX 8 x 714,000, every row below the gate, beside the objectness column alone", why,
                          "all below the gate", "objectness column only", yolox);
  const hx::bench::PairSeries mixed = hx::bench::alternate_pairs(5, side("some"), side("face"));
  hx::bench::report_sides("YOLOX 8 x 714,000 with 1 % of rows passing, and the face decode of 8 images", why,
                          "YOLOX, 1 % pass", "face, decode and merge", mixed);
  return 0;
}
