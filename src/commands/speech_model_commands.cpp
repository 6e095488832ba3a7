/*
 * Connects the page's model settings to the model managers for three speech models. Status
 * commands ask a manager and turn its result into JSON; downloads run with a host made of the
 * global model cache and the application's event sink, and answer null on success. Both kinds run
 * inside a wrapper that prefixes the text of an escaping exception. Deletes must also deal with a
 * model that is in use, so the Parakeet and vocals ones involve the loaded worker or session as
 * well as the files.
 */
#include "commands/speech_model_commands.h"

#include <exception>

#include "infra/model_cache/model_cache.h"
#include "transcription/models/parakeet_models.h"
#include "transcription/models/vocals_models.h"
#include "transcription/models/whisper_models.h"
#include "transcription/parakeet_worker.h"
#include "transcription/vocals_isolate.h"

namespace hx::commands {
namespace {

namespace models = transcription::models;

// Stands in when the application has no event sink, so that a download can report its events
// without checking for one.
struct NoEvents final : platform::EventSink {
  void emit(std::string_view, const json::Json&) override {}
};

// Runs `work`, turning an exception that escapes it into the command's
// task-failure text.
template <class F>
Reply guarded(const char* prefix, F&& work) {
  // Only exceptions get the prefix. An error that `work` returns passes through with its own text,
  // since HX_TRY inside the lambda returns from the lambda and its Reply is handed on as it is.
  try {
    return work();
  } catch (const std::exception& e) { return fail(std::string(prefix) + e.what()); }
}

template <class F>
Reply with_host(const Call& call, F&& work) {
  // Shared by calls on different pool threads, which is fine because the sink holds no state.
  // `work` runs before this function returns, while `call` still keeps the application's sink
  // reachable.
  static NoEvents none;
  platform::EventSink& events = call.app().events ? *call.app().events : none;
  const models::ModelHost host{infra::model_cache::ModelCache::global(), events};
  return work(host);
}

Reply get_parakeet_model_status(const Call& call) {
  auto service = HX_TRY(call.service());
  return guarded("Status task failed: ", [&]() -> Reply {
    auto status = HX_TRY(models::parakeet_model_status(service->loaded(), service->worker_provider()));
    return models::parakeet_model_status_to_json(status);
  });
}

Reply download_parakeet_model(const Call& call) {
  auto service = HX_TRY(call.service());
  return guarded("Download task failed: ", [&]() -> Reply {
    return with_host(call, [&](const models::ModelHost& host) -> Reply {
      auto folder = models::ensure_parakeet_model(host);
      if (!folder) return fail(transcription::TranscriptionError::model_load(folder.error()).to_error());
      // Reached only once the model folder is ready, so a failed download leaves the current
      // worker as it was.
      service->reset_worker();
      return Answer{};
    });
  });
}

// Waits for a running Parakeet transcription, on the blocking pool rather
// than the window's main thread.
Reply delete_parakeet_model(const Call& call) {
  auto service = HX_TRY(call.service());
  // The worker is reset before the files go, so they are not removed under a running
  // transcription. If the delete then fails, the worker has been reset all the same.
  service->reset_worker();
  HX_TRY_STATUS(models::delete_parakeet_model_files());
  return Answer{};
}

Reply get_whisper_model_status(const Call&) {
  return guarded("Whisper status task failed: ", []() -> Reply {
    auto status = HX_TRY(models::whisper_model_status());
    return models::whisper_model_status_to_json(status);
  });
}

Reply download_whisper_model(const Call& call) {
  return guarded("Whisper download task failed: ", [&]() -> Reply {
    return with_host(call, [](const models::ModelHost& host) -> Reply {
      HX_TRY(models::download_whisper_model_files(host));
      return Answer{};
    });
  });
}

Reply delete_whisper_model(const Call&) {
  HX_TRY_STATUS(models::delete_whisper_model_files());
  return Answer{};
}

Reply get_vocals_isolate_model_status(const Call&) {
  return guarded("Vocals model status task failed: ", []() -> Reply {
    auto status = HX_TRY(
        models::vocals_model_status(models::default_vocals_dev_dir(), transcription::vocals_session_uses_directml()));
    return models::vocals_model_status_to_json(status);
  });
}

Reply download_vocals_isolate_model(const Call& call) {
  return guarded("Vocals model download task failed: ", [&]() -> Reply {
    return with_host(call, [](const models::ModelHost& host) -> Reply {
      HX_TRY(models::download_vocals_model(host));
      return Answer{};
    });
  });
}

Reply delete_vocals_isolate_model(const Call&) {
  // The session drop is passed in as a callback instead of being called here first, which leaves
  // its timing to the model manager.
  HX_TRY_STATUS(models::delete_vocals_model_files(transcription::drop_vocals_session));
  return Answer{};
}

}  // namespace

// The two sync deletes run on the routing caller's thread, so slow work added to them would hold
// that thread up; the other commands run on the blocking pool.
void register_speech_model_commands(CommandTable& table) {
  table.add_blocking("get_parakeet_model_status", get_parakeet_model_status);
  table.add_blocking("download_parakeet_model", download_parakeet_model);
  table.add_blocking("delete_parakeet_model", delete_parakeet_model);
  table.add_blocking("get_whisper_model_status", get_whisper_model_status);
  table.add_blocking("download_whisper_model", download_whisper_model);
  table.add_sync("delete_whisper_model", delete_whisper_model);
  table.add_blocking("get_vocals_isolate_model_status", get_vocals_isolate_model_status);
  table.add_blocking("download_vocals_isolate_model", download_vocals_isolate_model);
  table.add_sync("delete_vocals_isolate_model", delete_vocals_isolate_model);
}

}  // namespace hx::commands
