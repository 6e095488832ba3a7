/*
 * Drives one run from the range check to the finalised outcome. Samples flow from the decoder
 * through the sink into the pipeline's queues; once decoding ends, the sample count is sent, the
 * threads are joined, and their spooled results are checked against that count before
 * finalisation. From setup onwards the threads are live, so a decode failure goes through
 * abandon_pipeline, and later failures are held back until join_pipeline has returned.
 */
#include "video/smart_crop/pipeline/analysis_run.h"

#include <fmt/format.h>

#include "core/free_memory.h"
#include "video/smart_crop/plumbing/progress.h"

namespace hx::video {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

std::expected<AnalysisRunOutcome, VisionError> run_analysis_pipeline(const AnalysisRunInput& in) {
  if (auto bad = check_analysis_range(in.start_time, in.end_time)) return std::unexpected(*bad);
  ModelRunnerFactory& runners = in.runners ? *in.runners : onnx_model_runners();
  AnalysisPipeline p = HX_TRY(setup_analysis_pipeline(in.resource_dir, in.cancel, in.options, in.context, runners));

  std::expected<DecodedRange, VisionError> decoded;
  {
    // The sink ends with this block, before end_pipeline_samples drops the senders it was built
    // on.
    QueueSampleSink sink(p.face_queue, p.object_queue);
    DecodeEndpoints endpoints{sink, p.permits};
    decoded = in.decoder
                  ? in.decoder(endpoints)
                  : decode_analysis_range(in.file_path, in.start_time, in.end_time, endpoints, in.cancel, in.context);
  }
  if (!decoded) {
    // A worker that fails sets the cancel flag, which stops the decode too:
    // then the worker's own error, which reaches the spooler, is the run's.
    PipelineJoin joined = abandon_pipeline(p, in.cancel);
    // The spooler's error replaces the decoder's only when the decoder reports a cancel and the
    // spooler something else. When both report a cancel, or the decoder failed for a reason of its
    // own, the decoder's error is returned.
    if (is_cancelled(decoded.error()) && joined.spooler && !*joined.spooler && !is_cancelled(joined.spooler->error()))
      return std::unexpected(joined.spooler->error());
    return std::unexpected(decoded.error());
  }
  const std::uint64_t n = decoded->state.samples_enqueued;
  end_pipeline_samples(p, n);

  const auto drain_started = Clock::now();
  AnalysisProgress draining;
  draining.phase = "draining";
  draining.percent = 90;
  draining.timestamp_sec = in.end_time - in.start_time;
  // Each sample counts twice, once for face and once for object detection: 50 samples give 100.
  draining.queued_detections = 2 * n;
  // Returning here would leave the threads unjoined. The cancel flag is set instead, and the check
  // after the joins turns it into an error.
  if (dispatch_analysis_progress(in.context, draining)) in.cancel.cancel();

  PipelineJoin joined = join_pipeline(p);
  AnalysisRunOutcome out;
  out.drain_ms = whole_ms(drain_started);
  // The counters are read after the joins, when no worker can add to them any more.
  out.face_preprocess_ms = p.counters.face_preprocess_us->load() / 1000;
  out.pose_preprocess_ms = p.counters.pose_preprocess_us->load() / 1000;
  out.counters = p.counters.workers->values();
  out.permits_back = kFramePermitCount - p.permits.in_flight();

  // The order of these checks decides which error is reported. The spooler's own error comes
  // before the general crash and cancel errors because it can carry a worker's reason, and a
  // failing worker also sets the cancel flag.
  if (!joined.spooler)
    return std::unexpected(VisionError{"Analysis result spooler crashed", vision::codes::kAnalysisStorageFailed, true});
  SpoolFileSet spools = HX_TRY(std::move(*joined.spooler));
  if (joined.crashed)
    return std::unexpected(VisionError{"Native vision worker crashed", vision::codes::kEvaluationFailed, true});
  if (in.cancel.is_cancelled()) return std::unexpected(cancelled_error("Native analysis was cancelled"));
  // With n = 100 and two object results lost, the message reads "face 100/100, object 98/100".
  if (spools.face_results != n || spools.object_results != n)
    return std::unexpected(VisionError{fmt::format("Incomplete native result set: face {}/{}, object {}/{}",
                                                   spools.face_results, n, spools.object_results, n),
                                       vision::codes::kEvaluationFailed, true});

  auto finalized = finalize_analysis(n, spools, in.tracking_enabled, in.context);
  // The spools are discarded before the outcome is looked at, so that they go on failure as well
  // as on success.
  spools.discard();
  if (!finalized) return std::unexpected(finalized.error());
  out.decoded = std::move(*decoded);
  out.finalized = *finalized;
  // This is measured from the job's start, so it includes setup, decoding and the drain.
  out.analysis_ms = whole_ms(in.job_started);
  return out;
}

void give_back_run_memory() { give_back_free_memory(); }

}  // namespace hx::video
