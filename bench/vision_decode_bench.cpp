// Decoding costs. YOLOX: a batch of 8 images of 714,000 floats where every
// row lies below the objectness gate, and where 1 % of the rows pass it,
// against a plain loop that only reads the objectness column (goal: the
// all-below case within 1.5 × that loop). Face: decoding a batch of 8
// images of the nine SCRFD outputs with a few faces each. Runs alternate;
// min / median / max over the rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_stats.h"

#include "support/scrfd_tensors.h"
#include "vision/face.h"
#include "vision/yolox.h"

namespace {

using namespace hx::vision;
using hx::bench::Clock;
using hx::bench::ms_since;
using hx::bench::Stats;
using hx::bench::stats;

void print(const char* what, const Stats& s) {
  std::printf("%-44s min %8.3f ms  median %8.3f ms  max %8.3f ms\n", what, s.min, s.median, s.max);
}

volatile float sink;

}  // namespace

int main() {
  constexpr std::size_t kBatch = 8;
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

  auto decode_all = [&](const std::vector<std::vector<float>>& out) {
    std::uint64_t skipped = 0;
    std::size_t found = 0;
    for (std::size_t b = 0; b < kBatch; ++b)
      found += decode_yolox_output(out, b, kYoloxFloatsPerImage, labels, lb, skipped)->size();
    sink = static_cast<float>(found + skipped);
  };
  auto plain_loop = [&] {
    std::size_t n = 0;
    const float* p = below[0].data();
    for (std::size_t row = 0; row < kBatch * 8400; ++row, p += kYoloxValuesPerRow) n += p[4] >= 0.1f;
    sink = static_cast<float>(n);
  };

  std::vector<double> t_below, t_some, t_plain;
  for (int r = 0; r < 60; ++r) {
    auto t = Clock::now();
    plain_loop();
    t_plain.push_back(ms_since(t));
    t = Clock::now();
    decode_all(below);
    t_below.push_back(ms_since(t));
    t = Clock::now();
    decode_all(some);
    t_some.push_back(ms_since(t));
  }
  auto sp = stats(t_plain), sb = stats(t_below), ss = stats(t_some);
  print("YOLOX 8 x 714,000: objectness column only", sp);
  print("YOLOX 8 x 714,000: every row below the gate", sb);
  print("YOLOX 8 x 714,000: 1 % of rows pass", ss);
  std::printf("all-below / plain loop (median): %.3f (goal <= 1.5) %s\n", sb.median / sp.median,
              sb.median / sp.median <= 1.5 ? "ok" : "OVER");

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
  std::vector<double> t_face;
  for (int r = 0; r < 60; ++r) {
    auto t = Clock::now();
    std::size_t found = 0;
    for (std::uint32_t b = 0; b < kBatch; ++b) found += decode_scrfd(face, kBatch, b, lb)->size();
    t_face.push_back(ms_since(t));
    sink = static_cast<float>(found);
  }
  print("face: decode and merge a batch of 8", stats(t_face));
  return 0;
}
