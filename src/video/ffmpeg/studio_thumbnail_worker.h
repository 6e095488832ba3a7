#pragma once
// The encoder workers of a studio thumbnail run: each takes scaled RGB frames
// from its own bounded queue, encodes each as a JPEG (quality 70, 4:4:4, JFIF)
// and as the Base64 text of that JPEG, and ends with its results in job order
// once its queue is closed and drained.

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"

namespace hx::video::ffmpeg {

inline constexpr std::uint32_t kThumbnailHeight = 120;
inline constexpr int kThumbnailJpegQuality = 70;
inline constexpr std::size_t kThumbnailWorkerCount = 4;
inline constexpr std::size_t kThumbnailQueueCapacity = 40;

// One sampled frame for a worker; the job owns its pixels.
struct ThumbnailJob {
  // Position of the sample in the run's list of sample times.
  std::uint64_t frame_index = 0;
  // The sample time it was taken for, in seconds.
  double t = 0.0;
  // RGB24 rows, top row first; row r begins at byte r × row_stride.
  std::vector<std::uint8_t> pixels;
  std::uint64_t row_stride = 0;
};

struct EncodedThumbnail {
  std::uint64_t frame_index = 0;
  double t = 0.0;
  std::vector<std::uint8_t> jpeg;
  std::string base64;
};

// One worker's queue. The generator closes it when no job will follow; a
// worker that ends closes it too (dropping what is left), so later sends fail.
using ThumbnailQueue = Channel<ThumbnailJob>;

// A failure inside a worker that is not an encoder error (a job that breaks
// the worker's preconditions, memory exhaustion): it ends the worker without
// a result.
class ThumbnailWorkerFault : public std::exception {
 public:
  explicit ThumbnailWorkerFault(const char* what) : what_(what) {}
  const char* what() const noexcept override { return what_; }

 private:
  const char* what_;
};

// Encodes one image of width × height pixels held in rows of `row_stride`
// bytes as a baseline JFIF 1.02 JPEG with 1×1 sampling of Y, Cb and Cr, the
// quality-70 tables and the standard Huffman tables. Fails with
// "JPEG encode failed: " and the encoder's description (a zero or oversized
// dimension among them). Throws ThumbnailWorkerFault when the buffer cannot
// yield height full rows of width × 3 bytes.
Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(std::span<const std::uint8_t> pixels, std::uint64_t row_stride,
                                                        std::uint32_t width, std::uint32_t height);

// The text for a worker that ended abnormally; the failure is released unread.
std::string thumbnail_worker_panic_text(std::exception_ptr failure);

// A running worker thread with the value it ends with.
class ThumbnailWorker {
 public:
  // Starts the thread (std::system_error when it cannot be started).
  // Ending the object closes the queue and joins the thread.
  ThumbnailWorker(std::shared_ptr<ThumbnailQueue> queue, std::uint32_t width, std::uint32_t height);
  ~ThumbnailWorker();
  ThumbnailWorker(ThumbnailWorker&&) noexcept = default;
  ThumbnailWorker& operator=(ThumbnailWorker&&) noexcept = default;

  ThumbnailQueue& queue() { return *queue_; }
  // Waits for the thread: its results, its error text, or the panic text.
  Result<std::vector<EncodedThumbnail>> join();
  // Closes the queue and waits for the thread; its result is dropped. The
  // destructor does the same.
  void stop();

 private:
  std::shared_ptr<ThumbnailQueue> queue_;
  std::future<Result<std::vector<EncodedThumbnail>>> result_;
  std::thread thread_;
};

// The sampling interval stored in a thumbnail index: `intervalSec`, or
// `interval_sec` when `intervalSec` is absent, as a double when it is a JSON
// number; none otherwise.
std::optional<double> read_interval_option(const json::Json& index);

}  // namespace hx::video::ffmpeg
