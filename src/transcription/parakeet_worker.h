#pragma once
// The Parakeet service: one transcription at a time, each on a dedicated
// worker thread ("parakeet-worker", 2 MiB stack) that owns the loaded
// recogniser for the length of that transcription.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <pthread.h>

#include "core/cancel.h"
#include "core/channel.h"
#include "transcription/parakeet_model_dir.h"
#include "transcription/parakeet_probe.h"
#include "transcription/records.h"

namespace hx::transcription {

// What stopped the worker on a request: the error's display text, and the
// kind it converts to, so the caller's error keeps it (bad audio stays
// invalid_input, a cancel stays cancelled).
struct ParakeetWorkerFailure {
  std::string text;
  ErrorKind kind = ErrorKind::internal;
};

// The worker's reply to one request: the result, or what stopped it.
using ParakeetWorkerReply = std::variant<TranscriptionResult, ParakeetWorkerFailure>;

// The request's own stop, apart from the job's cancellation: set when the
// caller stops waiting for the reply (a time-out). The worker ends before its
// next chunk, and its reports pass through the lock, so none follows the
// caller's own "releasing" reports.
struct ParakeetRequestStop {
  std::mutex mutex;
  CancelFlag flag;
};

struct ParakeetWorkerRequest {
  std::shared_ptr<Channel<ParakeetWorkerReply>> reply;  // capacity 1
  std::shared_ptr<ProgressChannel> progress;            // null for the direct command
  std::string audio_path;
  CancelFlag cancel;  // the job's; the worker only reads it
  std::shared_ptr<ParakeetRequestStop> stop;
};

struct ParakeetServiceOptions {
  ParakeetModelResolver resolve_model_dir = default_parakeet_model_dir;
  RecognizerFactory create_recognizer = library_recognizer_factory();
  // How long a transcription waits for the worker's reply.
  std::chrono::milliseconds reply_timeout = std::chrono::hours(1);
  std::uint32_t num_threads = 2;
};

class ParakeetService {
 public:
  explicit ParakeetService(ParakeetServiceOptions options);
  ~ParakeetService();
  ParakeetService(const ParakeetService&) = delete;
  ParakeetService& operator=(const ParakeetService&) = delete;

  // One transcription: loading progress, the worker's request, releasing
  // progress, the worker shut down again. Blocks for the whole run.
  TResult<TranscriptionResult> transcribe(std::string audio_path, const CancelFlag& cancel,
                                          std::shared_ptr<ProgressChannel> progress);

  // Starts the worker when none runs.
  std::expected<void, TranscriptionError> ensure_worker();
  // Stops the running worker, if any, and waits for its thread.
  void shutdown_worker();
  // shutdown_worker after any running transcription.
  void reset_worker();
  // The provider of the most recently started worker.
  std::optional<std::string> worker_provider() const;
  bool loaded() const { return loaded_.load(); }
  std::uint32_t num_threads() const { return options_.num_threads; }
  const ParakeetServiceOptions& options() const { return options_; }

 private:
  struct Worker {
    std::shared_ptr<Channel<ParakeetWorkerRequest>> requests;
    pthread_t thread{};
    std::shared_ptr<std::atomic<bool>> panicked;
  };

  ParakeetServiceOptions options_;
  mutable std::mutex worker_mutex_;
  std::optional<Worker> worker_;
  mutable std::mutex provider_mutex_;
  std::optional<std::string> provider_;
  std::mutex transcription_mutex_;
  std::atomic<bool> loaded_{false};
};

// The service of the application: the adapter choice first, then the
// thread count from the processor count.
std::shared_ptr<ParakeetService> create_parakeet_service();

}  // namespace hx::transcription
