#pragma once
// What the threads of one analysis share: the sample frames, the job queues
// toward the detectors (bounded, so decoding never runs more than 16 jobs
// ahead of a worker), the unbounded channels out of the workers and policies
// (so nobody waits on its output), the pool of frame permits that caps the
// object frames in flight, and the atomic counters the workers add to.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/huge_pages.h"
#include "video/smart_crop/detector_source.h"
#include "video/smart_crop/preprocess/tiles.h"
#include "vision/motion.h"
#include "vision/types.h"

namespace hx::video {

inline constexpr std::size_t kJobQueueCapacity = 16;
inline constexpr std::size_t kFramePermitCount = 24;

// A sample resampled to its place in a detector slot, made once by the first
// worker that needs it: the face and the object detector place a whole
// sample the same way.
struct PlacedFrame {
  std::once_flag made;
  PictureBytes pixels;
  // The sample's motion grid, worked out while the resampling reads the
  // sample (none where the sample is too small for one).
  std::optional<vision::LumaGrid> luma;
};

// One sample, in display orientation; immutable once made and shared by the
// face side and the object side.
struct FrameJob {
  PictureBytes pixels;      // packed RGB24, width × 3 bytes a row
  std::uint64_t index = 0;  // samples taken before this one
  double time = 0.0;        // seconds from the range start
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  bool face_bucket = false;  // opened a new 0.5-second face bucket
  bool scene_cut = false;    // a scene cut was recorded since the previous sample
  std::shared_ptr<PlacedFrame> placed = std::make_shared<PlacedFrame>();
};
using FrameRef = std::shared_ptr<const FrameJob>;

// Storage of the sample frames of one run. When the last holder lets a frame
// go, its pixel buffers come back here and the next sample reuses them, so a
// run touches a few buffers instead of fresh pages for every 6 MB sample.
// At most `kept` free buffers of each kind are kept; the store lives as long
// as any frame it made.
class FrameStore : public std::enable_shared_from_this<FrameStore> {
 public:
  static std::shared_ptr<FrameStore> make(std::size_t kept = kFramePermitCount);

  // A new frame whose pixels hold `bytes` bytes of unspecified value.
  std::shared_ptr<FrameJob> frame(std::size_t bytes);

  // Free buffers now kept (samples, placed frames).
  std::pair<std::size_t, std::size_t> kept() const;

 private:
  explicit FrameStore(std::size_t kept) : limit_(kept) {}
  void take_back(FrameJob& job);

  std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<PictureBytes> samples_;
  std::vector<PictureBytes> placed_;
};

// A unit token of the frame permit pool.
struct FramePermitToken {};

// Holds one token of the frame permit pool; letting it go puts the token back
// (without waiting; after the pool is gone the token is dropped).
class ObjectFramePermit {
 public:
  explicit ObjectFramePermit(Sender<FramePermitToken> pool) : pool_(std::move(pool)) {}
  ObjectFramePermit(ObjectFramePermit&&) noexcept = default;
  ObjectFramePermit& operator=(ObjectFramePermit&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  ObjectFramePermit(const ObjectFramePermit&) = delete;
  ObjectFramePermit& operator=(const ObjectFramePermit&) = delete;
  ~ObjectFramePermit() { release(); }

  void release() {
    if (pool_) {
      (void)pool_.try_send(FramePermitToken{});
      pool_.reset();
    }
  }
  bool held() const { return static_cast<bool>(pool_); }

 private:
  Sender<FramePermitToken> pool_;
};

// The pool: a channel of 24 holding 24 tokens, its sender (cloned into each
// permit) and its receiver (the decode stage takes tokens from it).
struct FramePermitPool {
  Sender<FramePermitToken> sender;
  Receiver<FramePermitToken> receiver;

  // Frames in flight: the tokens taken and not yet given back.
  std::size_t in_flight() const { return kFramePermitCount - receiver.len(); }
};
FramePermitPool make_frame_permit_pool();

enum class FaceJobKind { Base, Tile };

// A message of the face queue: a whole sample (Base), or one recovery tile of
// it (Tile, with the tile's rectangle in pixels and in fractions of the frame).
struct FaceJob {
  FaceJobKind kind = FaceJobKind::Base;
  FrameRef frame;
  NormalizedBox tile_region;
  std::uint64_t index = 0;
  std::optional<PixelRect> crop;
};

// A whole sample for the object detector, with its frame permit.
struct ObjectFrameJob {
  ObjectFramePermit permit;
  FrameRef frame;
};

// One recovery tile of a sample for the object detector.
struct ObjectTileJob {
  FrameRef frame;
  std::uint64_t index = 0;
  PixelRect crop;
  NormalizedBox tile_region;
};

// A finalised sample, sent back by the object policy for its poses and
// motion; the permit, frame, detections and figures pass through.
struct ObjectSampleRequest {
  ObjectFramePermit permit;
  FrameRef frame;
  std::vector<vision::ObjectDetection> detections;
  std::uint64_t duration_ms = 0;
  std::uint64_t recovery_ms = 0;
  std::uint64_t recovery_passes = 0;
  VisionDevice device = VisionDevice::Cpu;
};

// The items of the object worker's two queues: frames on the base queue,
// tiles and sample requests on the control queue.
using ObjectWorkItem = std::variant<ObjectFrameJob, ObjectTileJob, ObjectSampleRequest>;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_job_queue() {
  return make_channel<T>(kJobQueueCapacity);
}

// Counter slots of the workers.
enum class WorkerCounter : std::size_t {
  FaceFrameModelMs = 0,
  FaceTileModelMs = 1,
  ObjectFrameModelMs = 2,
  ObjectTileModelMs = 3,
  PoseModelMs = 4,
  PosePasses = 5,
  FaceBatches = 6,
  FaceMultiframeBatches = 7,
  FaceFullBatches = 8,
  FaceBatchFrames = 9,
  Unused = 10,
  ObjectPreprocessUs = 11,
  ObjectDecodeUs = 12,
  ZeroCopyTiles = 13,
  ZeroCopyBytesAvoided = 14,
  YoloxSkippedRows = 15,
};
inline constexpr std::size_t kWorkerCounterCount = 16;

// Added to by the workers, read by the run after it has joined them.
class WorkerCounters {
 public:
  void add(WorkerCounter slot, std::uint64_t amount) {
    slots_[static_cast<std::size_t>(slot)].fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t get(WorkerCounter slot) const {
    return slots_[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed);
  }
  std::array<std::uint64_t, kWorkerCounterCount> values() const;

 private:
  std::array<std::atomic<std::uint64_t>, kWorkerCounterCount> slots_{};
};

// Microseconds of input preparation of one worker (face or pose).
using PreprocessCounter = std::atomic<std::uint64_t>;

struct SharedCounters {
  std::shared_ptr<WorkerCounters> workers = std::make_shared<WorkerCounters>();
  std::shared_ptr<PreprocessCounter> face_preprocess_us = std::make_shared<PreprocessCounter>(0);
  std::shared_ptr<PreprocessCounter> pose_preprocess_us = std::make_shared<PreprocessCounter>(0);
};

}  // namespace hx::video
