#pragma once
// The face detection worker: takes face jobs (whole samples and recovery
// tiles), evaluates them in batches of 1 or 8 on the face model, decodes the
// faces of every image and sends one result per job, in job order.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/channel.h"
#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/vision_error.h"
#include "vision/input.h"
#include "vision/runner.h"
#include "vision/types.h"

namespace hx::video {

inline constexpr std::size_t kMaxDetectorBatch = 8;

struct FaceBaseResult {
  std::vector<vision::FaceDetection> faces;  // fractions of the frame
  FrameRef frame;
  std::uint64_t duration_ms = 0;
  VisionDevice device = VisionDevice::Cpu;
};

struct FaceTileResult {
  std::uint64_t index = 0;
  std::uint64_t duration_ms = 0;
  std::vector<vision::FaceDetection> faces;  // already in fractions of the whole frame
};

// Sent once by the run after decoding: the number of base samples enqueued.
struct FaceBaseComplete {
  std::uint64_t count = 0;
};

struct FaceWorkerError {
  VisionError error;
};

using FaceWorkerResult = std::variant<FaceBaseResult, FaceTileResult, FaceBaseComplete, FaceWorkerError>;

struct FaceWorkerStart {
  Sender<FaceWorkerResult> results;
  Receiver<FaceJob> jobs;
  std::unique_ptr<vision::ModelRunner> model;  // vision::make_model_runner(Face, …) in the pipeline
  CancelFlag cancel;
  SharedCounters counters;
  std::uint32_t input_side = vision::kDetectorSize;  // the model's square input side
};

// The thread body. Ends when the queue is closed and drained, when the
// cancel flag is found set after a receive (the job is dropped unanswered),
// when the face policy is gone, or after a failure: then the cancel flag is
// set and one FaceWorkerError is sent.
void run_face_worker(FaceWorkerStart start);

}  // namespace hx::video
