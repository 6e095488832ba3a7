#pragma once
// What the speech model managers need of the program: the model cache that
// fetches and verifies published files, the sink of their progress events,
// the folders they look in, and a download lock that remembers a holder that
// failed abnormally.

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "infra/model_cache/model_cache.h"
#include "platform/event_sink.h"

namespace hx::transcription::models {

// The public release archive of the Parakeet model.
inline constexpr std::string_view kParakeetArchiveUrl =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2";

// The vocal-isolation model of a source checkout, for development runs.
std::filesystem::path default_vocals_dev_dir();

struct ModelHost {
  infra::model_cache::ModelCache& cache;
  platform::EventSink& events;
  std::string parakeet_archive_url = std::string(kParakeetArchiveUrl);
  std::filesystem::path vocals_dev_dir = default_vocals_dev_dir();
};

// The application data folder's "models" folder; the error is the folder
// resolver's text. Creates nothing.
Result<std::filesystem::path> app_models_dir();

// The value of an environment variable that is set, not empty and valid UTF-8.
std::optional<std::filesystem::path> env_path(const char* name);

// True when every name, joined to `folder`, is a regular file (links
// followed), checked in order and stopping at the first that is not.
template <class Names>
bool files_present(const std::filesystem::path& folder, const Names& names) {
  for (const auto& name : names) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / name, ec)) return false;
  }
  return true;
}

// A lock held for a whole download. A holder left by an exception poisons it
// for the rest of the process.
class DownloadLock {
 public:
  class Guard {
   public:
    explicit Guard(DownloadLock& lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) { lock_.mutex_.lock(); }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) lock_.poisoned_ = true;
      lock_.mutex_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    DownloadLock& lock_;
    int exceptions_;
  };

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace hx::transcription::models
