#pragma once
// Setting up an analysis run: the model files and labels are checked,
// "initializing" is reported, the queues, result and spool channels and the
// frame permit pool are made, and the five threads start: the spooler, the
// face worker, the object/pose worker, the face policy and the object policy.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/jobs/registry.h"
#include "video/smart_crop/pipeline/setup/pipeline_thread.h"
#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/plumbing/spooler.h"
#include "video/smart_crop/workers/face_worker.h"
#include "video/smart_crop/workers/object_worker.h"
#include "vision/runner.h"

namespace hx::video {

struct VisionModelFiles {
  std::filesystem::path folder;
  std::filesystem::path face, face_half;
  std::filesystem::path yolox, yolox_half;
  std::filesystem::path pose;
  std::filesystem::path labels;
};

// The model files below the resource folder ("resources/models/trovel-vision").
VisionModelFiles vision_model_files(const std::filesystem::path& resource_dir);

// One label a line (CR LF or LF), each trimmed; a final line feed adds no label.
std::vector<std::string> parse_class_labels(std::string_view text);

// Makes the three models' runners; tests give scripted ones.
struct ModelRunnerFactory {
  virtual ~ModelRunnerFactory() = default;
  virtual std::unique_ptr<vision::ModelRunner> make(vision::VisionModelKind kind, const std::filesystem::path& model,
                                                    std::optional<std::filesystem::path> half_precision) = 0;
};
ModelRunnerFactory& onnx_model_runners();

struct AnalysisPipeline {
  Sender<FaceWorkerResult> face_results;
  Sender<ObjectWorkerOutput> object_results;
  Sender<FaceJob> face_queue;
  Sender<ObjectWorkItem> object_queue;
  FramePermitPool permits;
  std::vector<PipelineThread<bool>> face_workers;
  std::vector<PipelineThread<bool>> object_workers;
  PipelineThread<SpoolerOutcome> spooler;
  PipelineThread<bool> face_policy;
  PipelineThread<bool> object_policy;
  SharedCounters counters;
};

struct PipelineOptions {
  bool disable_object_tile_recovery = false;
  bool disable_face_tile_recovery = false;
  // The spool folder's parent; the user's temporary folder when empty.
  std::filesystem::path temp_dir;
  // How the five threads start; std::thread when empty.
  ThreadLauncher launch_thread;
  // The square input sides of the face and object detectors (a multiple of
  // 32) and of the pose model: the shipped models' 640 and 512, or small ones
  // for small stand-in models.
  std::uint32_t detector_side = vision::kDetectorSize;
  std::uint32_t pose_side = vision::kMoveNetSize;
};

// Fails with "Missing resource <path>" or "Cannot read YOLOX labels: …" (code
// "model_missing", not fatal) or with the error of the progress send, before
// any thread starts; or with "Cannot start analysis thread: <reason>" once
// the threads already started have ended and the spool folder is gone.
std::expected<AnalysisPipeline, VisionError> setup_analysis_pipeline(const std::filesystem::path& resource_dir,
                                                                     const NativeJobCancelFlag& cancel,
                                                                     const PipelineOptions& options,
                                                                     const NativeJobContext& context,
                                                                     ModelRunnerFactory& runners);

// The end of the samples: `count` on both result channels, then the run's
// senders go (result channels, face queue, object base queue).
void end_pipeline_samples(AnalysisPipeline& pipeline, std::uint64_t count);

struct PipelineJoin {
  bool crashed = false;                   // a policy or worker ended abnormally
  std::optional<SpoolerOutcome> spooler;  // none when the spooler ended abnormally
};

// Joins the policies, the workers, then the spooler.
PipelineJoin join_pipeline(AnalysisPipeline& pipeline);

// Brings a pipeline to its end after a failure: cancel flag set, end of the
// samples sent, senders dropped, all five threads joined, the spool folder
// removed. The join tells what the spooler ended with (a worker's error).
PipelineJoin abandon_pipeline(AnalysisPipeline& pipeline, const NativeJobCancelFlag& cancel);

}  // namespace hx::video
