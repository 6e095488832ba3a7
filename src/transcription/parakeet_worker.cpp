/*
 * Runs each transcription on a worker thread that is torn down when the call ends. A transcribe
 * call opens the recogniser unless a worker already runs, posts one request over a channel, waits
 * a bounded time for the reply, then closes the request channel and joins the thread. Both threads
 * send into the caller's progress channel, and the request's stop object keeps their reports in
 * order. Locks are taken in the order transcription_mutex_, worker_mutex_, provider_mutex_, and
 * shutdown_worker must be entered without the last two held.
 */
#include "transcription/parakeet_worker.h"

#include <cstring>
#include <limits>
#include <thread>

#include "core/log.h"
#include "transcription/directml_adapter.h"
#include "transcription/fake_recognizer.h"
#include "transcription/parakeet_provider.h"

namespace hx::transcription {
namespace {

constexpr const char* kTarget = "app_lib::transcription::parakeet_worker";
constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// Best effort: a failed send is ignored, so the load and release steps go on without a listener.
// The worker's sink treats the same failure as an error.
void report(const std::shared_ptr<ProgressChannel>& progress, const char* phase, double ratio,
            std::optional<std::string> provider) {
  if (!progress) return;
  (void)progress->try_send(TranscriptionProgress{phase, 0, 0, ratio, std::move(provider)});
}

// What the new thread receives through its void* argument. The channel and the flag are shared
// with the service's Worker; the recogniser belongs to the thread alone.
struct WorkerStart {
  std::shared_ptr<Channel<ParakeetWorkerRequest>> requests;
  std::unique_ptr<SpeechRecognizer> recognizer;
  std::shared_ptr<std::atomic<bool>> panicked;
};

// The loop ends once recv yields nothing, which shutdown_worker relies on when it closes the
// channel before joining.
void run_parakeet_worker(Channel<ParakeetWorkerRequest>& requests, SpeechRecognizer& recognizer) {
  while (auto request = requests.recv()) {
    std::shared_ptr<ProgressChannel> progress = request->progress;
    std::shared_ptr<ParakeetRequestStop> stop = request->stop;
    ProgressSink sink = [progress, stop](TranscriptionProgress p) -> std::expected<void, TranscriptionError> {
      // Without a progress channel the stop flag is not read here; it still reaches the
      // transcription through the pointer passed below.
      if (!progress) return {};
      // Declared outside the if so that the lock is still held during try_send. Otherwise the
      // caller could set the flag and send its own reports between the check and the send.
      std::unique_lock<std::mutex> lock;
      if (stop) {
        lock = std::unique_lock<std::mutex>(stop->mutex);
        if (stop->flag.is_cancelled()) return std::unexpected(TranscriptionError::cancelled());
      }
      if (!progress->try_send(std::move(p)))
        return std::unexpected(TranscriptionError::inference("Progress channel closed"));
      return {};
    };
    std::shared_ptr<Channel<ParakeetWorkerReply>> reply = request->reply;
    try {
      auto outcome = transcribe_parakeet_file(recognizer, request->audio_path, request->cancel, sink,
                                              stop ? &stop->flag : nullptr);
      // Errors cross the channel as text and kind. An InvalidAudio error with text "x" travels as
      // "Invalid audio: x" with invalid_input, and transcribe turns it into "Inference error:
      // Invalid audio: x" with that kind as cause.
      ParakeetWorkerReply answer;
      if (outcome)
        answer = std::move(*outcome);
      else
        answer = ParakeetWorkerFailure{outcome.error().display(), outcome.error().to_error().kind};
      (void)reply->try_send(std::move(answer));  // dropped when the caller stopped waiting
    } catch (...) {
      // The reply channel closes without a reply; the caller reports it.
      reply->close();
      // Passed on so that worker_entry marks the worker as panicked and closes the request
      // channel.
      throw;
    }
  }
}

// Takes ownership of the start block. Exceptions end here because one leaving a thread's entry
// function would terminate the process.
void* worker_entry(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  try {
    run_parakeet_worker(*start->requests, *start->recognizer);
  } catch (...) {
    start->panicked->store(true);
    start->requests->close();
  }
  // Released on the worker's own thread, so the recogniser is gone by the time pthread_join
  // returns.
  start->recognizer.reset();
  return nullptr;
}

}  // namespace

ParakeetService::ParakeetService(ParakeetServiceOptions options) : options_(std::move(options)) {}

ParakeetService::~ParakeetService() { shutdown_worker(); }

std::expected<void, TranscriptionError> ParakeetService::ensure_worker() {
  // Held through the whole model load: a second caller waits, then finds worker_ set and starts
  // nothing.
  std::lock_guard lock(worker_mutex_);
  if (worker_) return {};
  auto dir = options_.resolve_model_dir();
  if (!dir) return std::unexpected(TranscriptionError::model_load(dir.error()));
  // Checked before opening, so missing files are reported as not installed and not as a load
  // failure.
  if (!parakeet_model_files_present(*dir)) return std::unexpected(TranscriptionError::not_installed());
  auto recognizer = HX_TRY(open_parakeet_recognizer(*dir, options_.num_threads, options_.create_recognizer));
  // Read now, because the recogniser is about to move to the thread.
  const std::string provider = recognizer->provider();

  auto start = std::make_unique<WorkerStart>();
  start->requests = std::make_shared<Channel<ParakeetWorkerRequest>>(std::numeric_limits<std::size_t>::max());
  start->recognizer = std::move(recognizer);
  start->panicked = std::make_shared<std::atomic<bool>>(false);
  Worker worker{start->requests, {}, start->panicked};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  // Once pthread_create succeeds the block belongs to the thread, which may already have freed it,
  // so raw is used again only on failure.
  WorkerStart* raw = start.release();
  const int rc = pthread_create(&worker.thread, &attr, worker_entry, raw);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno, hence strerror(rc).
  if (rc != 0) {
    delete raw;  // releases the recogniser and both channel ends
    return std::unexpected(TranscriptionError::model_load(std::string("Worker spawn failed: ") + std::strerror(rc)));
  }
  // The name has 15 characters, the most Linux accepts besides the terminating NUL.
  pthread_setname_np(worker.thread, "parakeet-worker");
  {
    // A separate mutex lets worker_provider answer while another thread holds worker_mutex_ for a
    // model load.
    std::lock_guard plock(provider_mutex_);
    provider_ = provider;
  }
  worker_ = std::move(worker);
  loaded_.store(true);
  return {};
}

void ParakeetService::shutdown_worker() {
  std::optional<Worker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    // The worker is taken out under the lock and joined outside it, so a concurrent call finds
    // none and the thread is joined once.
    worker.swap(worker_);
  }
  if (worker) {
    worker->requests->close();
    pthread_join(worker->thread, nullptr);
    // Read after the join, when the thread can no longer change it.
    if (worker->panicked->load()) log::warn(kTarget, "Parakeet worker stopped after a panic");
  }
  loaded_.store(false);
}

void ParakeetService::reset_worker() {
  // transcribe holds this non-recursive mutex too, so it has to call shutdown_worker directly.
  std::lock_guard lock(transcription_mutex_);
  shutdown_worker();
}

std::optional<std::string> ParakeetService::worker_provider() const {
  std::lock_guard lock(provider_mutex_);
  return provider_;
}

TResult<TranscriptionResult> ParakeetService::transcribe(std::string audio_path, const CancelFlag& cancel,
                                                         std::shared_ptr<ProgressChannel> progress) {
  std::lock_guard lock(transcription_mutex_);
  report(progress, "loading", 0.0, std::nullopt);
  // A failed load returns from here, before any "releasing" report.
  HX_TRY_STATUS(ensure_worker());
  const std::optional<std::string> provider = worker_provider();
  report(progress, "loading", 1.0, provider);

  // Empty means undecided. Later failures are stored here instead of returned, so that the release
  // steps at the end still run.
  std::optional<TResult<TranscriptionResult>> outcome;
  std::shared_ptr<Channel<ParakeetWorkerRequest>> requests;
  {
    std::lock_guard wlock(worker_mutex_);
    // Copied under the lock, since shutdown_worker on another thread may empty worker_ at any
    // moment.
    if (worker_) requests = worker_->requests;
  }
  if (!requests) outcome = tfail(TranscriptionError::model_load("Parakeet worker is not ready"));
  if (!outcome) {
    auto reply = std::make_shared<Channel<ParakeetWorkerReply>>(1);
    auto stop = std::make_shared<ParakeetRequestStop>();
    ParakeetWorkerRequest request{reply, progress, std::move(audio_path), cancel, stop};
    if (!requests->try_send(std::move(request))) {
      outcome = tfail(TranscriptionError::inference("Parakeet worker is not responding"));
    } else {
      auto answer = reply->recv_for(options_.reply_timeout);
      if (!answer) {
        // The limit bounds the call: the worker stops before its next chunk
        // instead of running the rest of the file before the shutdown returns.
        // The request's own flag, not the job's: a job whose flag is set
        // sends no final message, and this error is to reach the page.
        std::lock_guard stopping(stop->mutex);
        stop->flag.cancel();
        outcome = tfail(TranscriptionError::inference("Transcription timed out"));
      } else if (auto* failure = std::get_if<ParakeetWorkerFailure>(&*answer)) {
        // The worker's sentence becomes the message; its kind stays the cause.
        outcome = tfail(TranscriptionError::inference(Error(failure->kind, std::move(failure->text))));
      } else {
        outcome = std::move(std::get<TranscriptionResult>(*answer));
      }
      reply->close();  // a late reply is dropped
    }
  }
  requests.reset();
  report(progress, "releasing", 0.0, provider);
  // Also waits after a time-out, so the call can outlast reply_timeout by the work the thread
  // still has in hand.
  shutdown_worker();
  report(progress, "releasing", 1.0, provider);
  return std::move(*outcome);
}

std::shared_ptr<ParakeetService> create_parakeet_service() {
  configure_directml_adapter();
  ParakeetServiceOptions options;
  options.num_threads = recognizer_thread_count(std::thread::hardware_concurrency());
  // A fake replaces only the factory; ensure_worker still requires the model files to be present.
  if (auto fake = fake_recognizer_from_environment()) options.create_recognizer = std::move(*fake);
  return std::make_shared<ParakeetService>(std::move(options));
}

}  // namespace hx::transcription
