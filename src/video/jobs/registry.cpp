/*
 * Keeps the table of running native jobs under one mutex and sends their messages to the web page
 * as script calls. A job is admitted only for the active frontend session, and switching sessions
 * cancels the jobs of the others without removing them, so each entry stays until finish_job is
 * called for it. Sending does not consult the table: it works from the job's context, whose cancel
 * flag stops ordinary messages and is itself set when delivery fails.
 */
#include "video/jobs/registry.h"

#include <utility>

namespace hx::video {

namespace {
constexpr std::size_t kMaxIdentifierLength = 160;

bool identifier_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool is_valid_native_job_identifier(std::string_view id) {
  // A length of 160 bytes passes, 161 fails.
  if (id.empty() || id.size() > kMaxIdentifierLength) return false;
  // Read as unsigned, the bytes of non-ASCII text are 128 or more and match none of the ranges.
  for (unsigned char c : id) {
    if (!identifier_byte(c)) return false;
  }
  return true;
}

Result<NativeJobCancelFlag> NativeJobRegistry::register_job(std::string_view session_id, std::string_view job_id) {
  if (!is_valid_native_job_identifier(session_id) || !is_valid_native_job_identifier(job_id)) {
    return fail("Invalid native job identifier");
  }
  std::lock_guard lock(mutex_);
  // Before the first activation there is no active session, so every registration is refused.
  if (!active_session_ || *active_session_ != session_id) return fail("Frontend session is no longer active");
  if (jobs_.contains(job_id)) return fail("Native job id is already active");
  NativeJobCancelFlag flag;
  jobs_.emplace(std::string(job_id), Entry{std::string(session_id), flag});
  return flag;
}

void NativeJobRegistry::finish_job(std::string_view session_id, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  // The session must match too: once an id is free another session may reuse it, and a late finish
  // from the old one must not drop the new entry.
  if (it != jobs_.end() && it->second.session_id == session_id) jobs_.erase(it);
}

void NativeJobRegistry::activate_frontend_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // Activating the current session again leaves its jobs running.
  if (active_session_ && *active_session_ == session_id) return;
  for (const auto& [_, entry] : jobs_) {
    // Cancelled entries stay in the table, so their ids remain taken until finish_job.
    if (entry.session_id != session_id) entry.cancel.cancel();
  }
  active_session_ = std::string(session_id);
}

bool NativeJobRegistry::cancel_job(std::string_view session_id, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.session_id != session_id) return false;
  it->second.cancel.cancel();
  return true;
}

std::optional<std::string> NativeJobRegistry::active_session() const {
  std::lock_guard lock(mutex_);
  return active_session_;
}

bool NativeJobRegistry::contains(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return jobs_.find(job_id) != jobs_.end();
}

NativeJobContext new_native_job_context(std::shared_ptr<platform::ScriptEvaluator> webview, std::string session_id,
                                        std::string job_id, NativeJobCancelFlag cancel) {
  // Copies of a context share this counter, so numbering runs on across them, starting at 0.
  return NativeJobContext{std::move(webview), std::move(session_id), std::move(job_id),
                          std::make_shared<std::atomic<std::uint64_t>>(0), std::move(cancel)};
}

namespace {

// "progress", "result", "error"
std::string_view native_job_message_type(NativeJobMessageKind kind) {
  switch (kind) {
    case NativeJobMessageKind::Progress: return "progress";
    case NativeJobMessageKind::Result: return "result";
    case NativeJobMessageKind::Error: return "error";
  }
  return "error";
}

// The envelope's JSON text: sessionId, jobId, sequence, then message with
// type and payload, in that order.
std::string native_job_envelope(const NativeJobContext& context, std::uint64_t sequence,
                                const NativeJobMessage& message) {
  std::string out;
  out.reserve(128);
  out += "{\"sessionId\":";
  out += json::dump(json::Json(context.session_id));
  out += ",\"jobId\":";
  out += json::dump(json::Json(context.job_id));
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"message\":{\"type\":\"";
  out += native_job_message_type(message.kind);
  out += "\",\"payload\":";
  if (message.payload_text) {
    // Inserted as it stands, so it must already be valid JSON text.
    out += *message.payload_text;
  } else {
    out += json::dump(message.payload);
  }
  out += "}}";
  return out;
}

// The script that hands one envelope to the page's dispatcher, doing nothing
// on a page that has not installed it.
std::string native_job_script(std::string_view envelope) {
  std::string out = "window.__HALVEX_NATIVE_JOB_DISPATCH__?.(JSON.parse('";
  out.reserve(out.size() + envelope.size() + 16);
  for (char c : envelope) {
    // The envelope sits in a single-quoted script string, which consumes one level of escapes
    // before JSON.parse sees it. For example, it's becomes it\'s, and a JSON \n becomes \\n.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "'))";
  return out;
}

}  // namespace

Status dispatch_native_job_message(const NativeJobContext& context, NativeJobMessage message, bool forced) {
  if (!forced && context.cancel.is_cancelled()) return fail(ErrorKind::cancelled, "Native job was cancelled");
  // The number is taken before delivery is tried, so a failed send leaves a gap.
  const std::uint64_t sequence = context.sequence->fetch_add(1, std::memory_order_relaxed);
  std::string script = native_job_script(native_job_envelope(context, sequence, message));
  if (!context.webview) {
    // Later unforced messages then stop at the check above.
    context.cancel.cancel();
    return fail("The web view that started the job is gone");
  }
  Status sent = context.webview->evaluate(std::move(script));
  if (!sent) {
    context.cancel.cancel();
    return sent;
  }
  return ok();
}

Status dispatch_native_job_error(const NativeJobContext& context, std::string_view code, std::string_view message,
                                 bool fatal) {
  json::Json payload = {{"code", code}, {"fatal", fatal}, {"message", message}};
  // Forced, so an error still goes out after the job was cancelled.
  return dispatch_native_job_message(context, {NativeJobMessageKind::Error, std::move(payload)}, true);
}

Status dispatch_native_job_error_value(const NativeJobContext& context, const json::Json& payload) {
  return dispatch_native_job_message(context, {NativeJobMessageKind::Error, payload}, true);
}

}  // namespace hx::video
