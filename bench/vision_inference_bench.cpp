// Evaluation of a model of the face detector's input size ([B, 3, 640, 640]
// to nine outputs) on ONNX Runtime's CPU provider, for batches of 1 and 8:
// our session layer against a bare C API run of the same session on the
// same input, so that what the layer adds shows (goal: under 2 % or 0.2 ms a
// call, whichever is larger).
//
// No outside anchor: ONNX Runtime's own tools are not packaged here (no
// Python onnxruntime), and the bare C API run is the same library inside
// this program, printed beside ours rather than as an anchor. Each side is a
// whole exec'd process of this program, `--calls ours|bare MODEL BATCH
// CALLS`, that opens the session, makes three calls and then CALLS timed
// ones, printing the outputs' float count (checked to be the same for both)
// and its median time a call; one warm-up pair and five pairs per batch, the
// order alternating; prints the CPU and wall time of both processes and the
// medians of their own per-call times.
//
//   vision_inference_bench            (under `taskset -c …` to pin both sides)

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "infra/onnx/runtime.h"
#include "infra/onnx/session.h"
#include "process_pairs.h"
#include "support/onnx_models.h"
#include "vision/contracts.h"

namespace {

using hx::bench::Clock;
using hx::bench::ms_since;

int calls_main(const std::string& side, const char* model, std::int64_t batch, int calls) {
  auto session = hx::onnx::Session::open(model, false);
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
  OrtMemoryInfo* memory = nullptr;
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
    std::fprintf(stderr, "%s\n", api->GetErrorMessage(st));
    return 1;
  }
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
  std::size_t floats = 0;
  auto ours = [&] {
    auto r = session->run(input_name, shape, input, names, outputs);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text.c_str());
      std::exit(1);
    }
    floats = 0;
    for (const auto& o : outputs) floats += o.size();
  };
  auto bare = [&] {
    OrtValue* out[9] = {};
    const OrtValue* in = tensor;
    if (OrtStatus* st = api->Run(session->raw(), nullptr, &input_name, &in, 1, raw_names.data(), 9, out)) {
      std::fprintf(stderr, "%s\n", api->GetErrorMessage(st));
      std::exit(1);
    }
    floats = 0;
    for (auto* v : out) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      std::size_t count = 0;
      if (OrtStatus* st = api->GetTensorTypeAndShape(v, &info)) {
        api->ReleaseStatus(st);
      } else {
        if (OrtStatus* counted = api->GetTensorShapeElementCount(info, &count)) api->ReleaseStatus(counted);
        api->ReleaseTensorTypeAndShapeInfo(info);
      }
      floats += count;
      api->ReleaseValue(v);
    }
  };
  const bool is_ours = side == "ours";
  for (int i = 0; i < 3; ++i) is_ours ? ours() : bare();
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    is_ours ? ours() : bare();
    ms.push_back(ms_since(t));
  }
  api->ReleaseValue(tensor);
  api->ReleaseMemoryInfo(memory);
  std::printf("floats=%zu call_ms=%.4f\n", floats, hx::bench::stats(ms).median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--calls") == 0)
    return calls_main(argv[2], argv[3], std::atoll(argv[4]), std::atoi(argv[5]));
  const auto& dir = hx::test::generated_models();
  if (dir.empty()) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  const std::string model = (dir / "face.onnx").string();
  std::printf("face-sized model on the CPU provider, intra-op threads (shared pool) %d\n",
              hx::onnx::intra_op_thread_cap());
  for (int batch : {1, 8}) {
    const int calls = batch == 1 ? 150 : 30;
    double floats = 0;
    std::vector<double> ours_call, bare_call;
    auto side = [&](const char* name, std::vector<double>& per_call) {
      return [&, name] {
        const hx::bench::ProcessRun r = hx::bench::run_process(
            {hx::bench::self_program(), "--calls", name, model, std::to_string(batch), std::to_string(calls)}, true,
            false);
        const double n = hx::bench::value_after(r.out, "floats=");
        if (floats == 0) floats = n;
        hx::bench::require_same("output floats", n, floats);
        per_call.push_back(hx::bench::value_after(r.out, "call_ms="));
        return hx::bench::cost_of(r);
      };
    };
    const hx::bench::PairSeries s = hx::bench::alternate_pairs(5, side("ours", ours_call), side("bare", bare_call));
    hx::bench::report_sides(
        "batch " + std::to_string(batch) + ", " + std::to_string(calls) + " calls a process",
        "ONNX Runtime's own tools are not packaged here; the bare C API run is the same library in this program",
        "our session layer", "bare C API run", s);
    const double o = hx::bench::stats(ours_call).median, b = hx::bench::stats(bare_call).median;
    std::printf(
        "    median time a call inside the processes: ours %.3f ms, bare %.3f ms (our layer adds %.3f ms; "
        "allowed %.3f ms)\n",
        o, b, o - b, std::max(0.02 * b, 0.2));
  }
  return 0;
}
