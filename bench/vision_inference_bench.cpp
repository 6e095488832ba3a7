// Evaluation latency of a model of the face detector's input size
// ([B, 3, 640, 640] → nine outputs) on ONNX Runtime's CPU provider, for
// batches of 1 and 8, and what our session layer adds per call against a
// bare C API run of the same session on the same input. Runs of both
// alternate; min / median / max per call over the rounds.
//
// Goal: our layer adds under 2 % or 0.2 ms per call, whichever is larger.

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_stats.h"

#include "infra/onnx/runtime.h"
#include "infra/onnx/session.h"
#include "support/onnx_models.h"
#include "vision/contracts.h"

namespace {

using hx::bench::Clock;
using hx::bench::ms_since;
using hx::bench::Stats;
using hx::bench::stats;

}  // namespace

int main() {
  const auto& dir = hx::test::generated_models();
  if (dir.empty()) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  auto session = hx::onnx::Session::open(dir / "face.onnx", false);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().text.c_str());
    return 1;
  }
  const OrtApi* api = hx::onnx::ort_api();
  const auto& c = hx::vision::contract(hx::vision::VisionModelKind::Face);
  std::vector<std::string> names(c.output_names.begin(), c.output_names.end());
  std::vector<const char*> raw_names;
  for (auto& n : names) raw_names.push_back(n.c_str());
  const char* input_name = c.input_name;
  std::printf("intra-op threads (shared pool): %d\n", hx::onnx::intra_op_thread_cap());

  OrtMemoryInfo* memory = nullptr;
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
    std::fprintf(stderr, "%s\n", api->GetErrorMessage(st));
    return 1;
  }

  for (std::int64_t batch : {1, 8}) {
    std::vector<std::int64_t> shape{batch, 3, 640, 640};
    std::vector<float> input(static_cast<size_t>(batch) * 3 * 640 * 640, 0.1f);
    std::vector<std::vector<float>> outputs;
    OrtValue* tensor = nullptr;
    if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float),
                                                            shape.data(), shape.size(),
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor)) {
      std::fprintf(stderr, "%s\n", api->GetErrorMessage(st));
      return 1;
    }
    auto ours = [&] {
      auto r = session->run(input_name, shape, input, names, outputs);
      if (!r) std::fprintf(stderr, "%s\n", r.error().text.c_str());
    };
    auto bare = [&] {
      OrtValue* out[9] = {};
      const OrtValue* in = tensor;
      if (OrtStatus* st = api->Run(session->raw(), nullptr, &input_name, &in, 1, raw_names.data(), 9, out))
        api->ReleaseStatus(st);
      for (auto* v : out)
        if (v) api->ReleaseValue(v);
    };
    for (int i = 0; i < 3; ++i) {
      ours();
      bare();
    }
    const int rounds = batch == 1 ? 150 : 30;
    std::vector<double> t_ours, t_bare;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        bool ours_first = (r + k) % 2 == 0;
        for (int j = 0; j < 2; ++j) {
          auto t = Clock::now();
          if ((j == 0) == ours_first) {
            ours();
            t_ours.push_back(ms_since(t));
          } else {
            bare();
            t_bare.push_back(ms_since(t));
          }
        }
      }
    }
    auto o = stats(t_ours), b = stats(t_bare);
    std::printf("batch %lld: ours  min %.3f ms  median %.3f ms  max %.3f ms\n", static_cast<long long>(batch), o.min,
                o.median, o.max);
    std::printf("batch %lld: bare  min %.3f ms  median %.3f ms  max %.3f ms\n", static_cast<long long>(batch), b.min,
                b.median, b.max);
    const double added = o.median - b.median;
    const double allowed = std::max(0.02 * b.median, 0.2);
    std::printf(
        "batch %lld: our layer adds %.3f ms per call at the median, %.3f ms at the minimum "
        "(ratio %.4f; allowed %.3f ms) %s\n",
        static_cast<long long>(batch), added, o.min - b.min, o.median / b.median, allowed,
        added <= allowed ? "ok" : "OVER");
    api->ReleaseValue(tensor);
  }
  api->ReleaseMemoryInfo(memory);
  return 0;
}
