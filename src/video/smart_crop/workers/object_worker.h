#pragma once
// The object, pose and motion worker: YOLOX batches of base frames (from the
// decode stage) and recovery tiles (from the object policy), and for each
// finalised sample the motion signal and, on a cadence, MoveNet poses. The
// control queue (tiles and samples) is always served before the base queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/channel.h"
#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/vision_error.h"
#include "video/smart_crop/workers/slot_input.h"
#include "vision/motion.h"
#include "vision/movenet.h"
#include "vision/runner.h"
#include "vision/types.h"

namespace hx::video {

struct ObjectBaseResult {
  ObjectFramePermit permit;
  std::vector<vision::ObjectDetection> detections;
  FrameRef frame;
  std::uint64_t duration_ms = 0;
  VisionDevice device = VisionDevice::Cpu;
};

struct ObjectTileResult {
  std::vector<vision::ObjectDetection> detections;  // in fractions of the frame
  std::uint64_t index = 0;
  std::uint64_t duration_ms = 0;
};

struct ObjectSampleResult {
  ObjectFramePermit permit;
  FrameRef frame;
  std::vector<vision::ObjectDetection> detections;
  std::vector<vision::PoseSubject> poses;  // empty when no pose pass ran
  std::optional<vision::MotionSignal> motion;
  std::uint64_t duration_ms = 0;  // the request's duration plus its recovery time
  std::uint64_t pose_duration_ms = 0;
  std::uint64_t recovery_passes = 0;
  VisionDevice device = VisionDevice::Cpu;
  VisionDevice pose_device = VisionDevice::Cpu;
};

struct ObjectWorkerError {
  VisionError error;
};

// Sent once by the run after decoding: the number of base samples enqueued.
struct ObjectBaseComplete {
  std::uint64_t count = 0;
};

using ObjectWorkerOutput =
    std::variant<ObjectBaseResult, ObjectTileResult, ObjectSampleResult, ObjectWorkerError, ObjectBaseComplete>;

// What the YOLOX batches keep from call to call: the model, the 8-slot input
// of the model's square side (refilled with 114 per batch), the transforms,
// the outputs and a scaling buffer.
struct YoloxBatchState {
  explicit YoloxBatchState(std::unique_ptr<vision::ModelRunner> model, std::uint32_t side = vision::kDetectorSize);
  std::unique_ptr<vision::ModelRunner> model;
  DetectorBatchInput input;
  std::vector<vision::InputTransform> transforms;
  std::vector<std::vector<float>> outputs;
  std::vector<std::uint8_t> scaling;
};

// Evaluates 1 to 8 frame or tile items as one batch (batch 1 for one item,
// else 8) and sends one result per item. False when the worker must stop:
// a failure (the cancel flag is set and one error sent) or a failed send.
bool evaluate_yolox_batch(std::vector<ObjectWorkItem>& batch, YoloxBatchState& state,
                          const std::vector<std::string>& labels, const Sender<ObjectWorkerOutput>& results,
                          const CancelFlag& cancel, const SharedCounters& counters);

// The box of the best "person" (any letter case) of score 0.7 or more; the
// later one on equal scores.
std::optional<vision::NormalizedBox> best_person_box(std::span<const vision::ObjectDetection> detections);

struct ObjectWorkerStart {
  Sender<ObjectWorkerOutput> results;
  Receiver<ObjectWorkItem> control;
  Receiver<ObjectWorkItem> base;
  std::unique_ptr<vision::ModelRunner> yolox;  // make_model_runner(YoloX, …) in the pipeline
  std::unique_ptr<vision::ModelRunner> pose;   // make_model_runner(Pose, …)
  std::shared_ptr<const std::vector<std::string>> labels;
  CancelFlag cancel;
  SharedCounters counters;
  std::uint32_t yolox_side = vision::kDetectorSize;  // the YOLOX model's square input side
  std::uint32_t pose_side = vision::kMoveNetSize;    // the pose model's square input side
};

// The thread body. Ends when both queues are closed and drained, when the
// cancel flag is set (checked every turn), when a send fails, or after a
// failure, which sets the cancel flag and sends one error.
void run_object_pose_worker(ObjectWorkerStart start);

}  // namespace hx::video
