#pragma once
// The registry of native jobs: the long jobs (analyses, transcriptions) that
// the page starts on the native side. Every job belongs to the page session
// that started it and has a cancellation flag; its messages (progress, at
// most one result or one error) reach the page by evaluating a script in the
// web view that started it.
//
// One lock guards the active page session and the job map. It is held only
// while those are read or changed, never while a script is evaluated.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/script_evaluator.h"

namespace hx::video {

// The job's cancellation flag: set once, never reset, shared by the registry
// entry, every context of the job and the job's threads.
using NativeJobCancelFlag = CancelFlag;

// Session and job identifiers: 1 to 160 bytes of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_native_job_identifier(std::string_view id);

class NativeJobRegistry {
 public:
  // Registers a job of the active page session and returns its new flag.
  // Fails with "Invalid native job identifier" (either identifier breaks the
  // rule), "Frontend session is no longer active" (no active session, or
  // another one) or "Native job id is already active".
  Result<NativeJobCancelFlag> register_job(std::string_view session_id, std::string_view job_id);

  // Removes the job's entry when it belongs to that session; otherwise
  // changes nothing. Called once at the end of every job.
  void finish_job(std::string_view session_id, std::string_view job_id);

  // Makes the session the active one and sets the flags of every job of any
  // other session (their entries stay until their jobs finish). Activating the
  // active session changes nothing. The caller checks the identifier.
  void activate_frontend_session(std::string_view session_id);

  // Sets the job's flag when the job exists and belongs to that session; true
  // when it did.
  bool cancel_job(std::string_view session_id, std::string_view job_id);

  std::optional<std::string> active_session() const;
  // True while a job of that identifier is registered.
  bool contains(std::string_view job_id) const;

 private:
  struct Entry {
    std::string session_id;
    NativeJobCancelFlag cancel;
  };
  mutable std::mutex mutex_;
  std::optional<std::string> active_session_;
  std::map<std::string, Entry, std::less<>> jobs_;
};

inline Result<NativeJobCancelFlag> register_native_job(NativeJobRegistry& registry, std::string_view session_id,
                                                       std::string_view job_id) {
  return registry.register_job(session_id, job_id);
}
inline void finish_native_job(NativeJobRegistry& registry, std::string_view session_id, std::string_view job_id) {
  registry.finish_job(session_id, job_id);
}
inline void activate_frontend_session(NativeJobRegistry& registry, std::string_view session_id) {
  registry.activate_frontend_session(session_id);
}

// What a running job holds to talk to the page. Copies share the message
// counter and the flag, so all copies of one job number from one sequence.
struct NativeJobContext {
  std::shared_ptr<platform::ScriptEvaluator> webview;
  std::string session_id;
  std::string job_id;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  NativeJobCancelFlag cancel;
};

NativeJobContext new_native_job_context(std::shared_ptr<platform::ScriptEvaluator> webview, std::string session_id,
                                        std::string job_id, NativeJobCancelFlag cancel);

enum class NativeJobMessageKind { Progress, Result, Error };

struct NativeJobMessage {
  NativeJobMessageKind kind;
  json::Json payload;
  // The payload as JSON text already written by the job's own writer; when
  // set it is sent in place of `payload`.
  std::optional<std::string> payload_text;
};

// Sends one message. Unless `forced`, a cancelled job sends nothing and gets
// "Native job was cancelled". A web view that refuses the script sets the
// job's flag and its error text is returned.
Status dispatch_native_job_message(const NativeJobContext& context, NativeJobMessage message, bool forced);

// Sends an error message with the payload {code, fatal, message}; always forced.
Status dispatch_native_job_error(const NativeJobContext& context, std::string_view code, std::string_view message,
                                 bool fatal);

// Sends an error message with a copy of the value as payload; always forced.
Status dispatch_native_job_error_value(const NativeJobContext& context, const json::Json& payload);

}  // namespace hx::video
