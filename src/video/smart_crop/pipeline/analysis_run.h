#pragma once
// One analysis run: setup, decoding into the pipeline, the drain through the
// end-of-samples counts, the joins and checks, and finalisation of the
// spooled results. Synchronous; it occupies its caller's thread.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "video/jobs/registry.h"
#include "video/smart_crop/decode/analysis_source.h"
#include "video/smart_crop/finalize/finalize.h"
#include "video/smart_crop/pipeline/setup/pipeline_setup.h"

namespace hx::video {

// Hands the range's samples to the pipeline through `endpoints`.
using RangeDecoder = std::function<std::expected<DecodedRange, VisionError>(DecodeEndpoints& endpoints)>;

struct AnalysisRunInput {
  double start_time = 0.0;
  double end_time = 0.0;
  std::filesystem::path resource_dir;
  NativeJobCancelFlag cancel;
  PipelineOptions options;
  NativeJobContext context;
  std::string file_path;
  bool tracking_enabled = true;
  std::chrono::steady_clock::time_point job_started = std::chrono::steady_clock::now();
  ModelRunnerFactory* runners = nullptr;  // the ONNX Runtime models when null
  RangeDecoder decoder;                   // decode_analysis_range over file_path when empty
};

// What a finished run measured, for the result.
struct AnalysisRunOutcome {
  DecodedRange decoded;
  std::uint64_t drain_ms = 0;
  std::uint64_t face_preprocess_ms = 0;
  std::uint64_t pose_preprocess_ms = 0;
  std::array<std::uint64_t, kWorkerCounterCount> counters{};
  FinalizeResult finalized;
  std::uint64_t analysis_ms = 0;
  std::size_t permits_back = 0;  // frame permits in the pool once every thread ended (all of them, unless lost)
};

// Any failure after setup started the threads brings them to their end
// (cancel, end of samples, joins) and removes the spool folder before the
// error is returned.
std::expected<AnalysisRunOutcome, VisionError> run_analysis_pipeline(const AnalysisRunInput& input);

// Hands the heap pages that are free again back to the system, in every
// malloc arena. Each thread of a run (the five pipeline threads, the
// decoder's frame threads) allocates from an arena of its own, and what an
// ended run freed there stays resident otherwise, so that repeated analyses
// grow the program by hundreds of MiB. The first call also fixes the heap's
// thresholds, so that large blocks and a heap's free top go back when freed.
// The job calls it once a run is over.
void give_back_run_memory();

}  // namespace hx::video
