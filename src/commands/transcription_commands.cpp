/*
 * Checks whether local Parakeet transcription can run, transcribes one project audio file, and
 * holds the helpers that read requests and shape job messages. Both commands take the shared
 * service from the call and turn its typed errors into command errors, while an escaping exception
 * gets a prefix naming the task. The probe treats a missing model as an ordinary answer, but
 * transcription reports it as a failure. The dispatch helpers wrap results and progress as native
 * job messages and hand back the dispatch status.
 */
#include "commands/transcription_commands.h"

#include <exception>

#include "transcription/parakeet_worker.h"
#include "trovel/data/files.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

using json::Json;
using transcription::TranscriptionError;

// Null means no language was given. A string is kept unchecked, even when empty, and any other
// type is an error.
Result<std::optional<std::string>> read_language(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// Outcome of the probe before it becomes the answer.
struct ProbeOutcome {
  // Stays unset when the model files are absent, because no provider is chosen then.
  std::optional<std::string> provider;
  bool available = false;
  bool model_installed = false;
};

transcription::TResult<ProbeOutcome> probe_parakeet(const transcription::ParakeetService& service) {
  const auto& options = service.options();
  auto dir = options.resolve_model_dir();
  if (!dir) return transcription::tfail(TranscriptionError::model_load(dir.error()));
  // Missing files count as a successful probe whose outcome has every field at its default, so no
  // recognizer is tried.
  if (!transcription::parakeet_model_files_present(*dir)) return ProbeOutcome{};
  auto choice = transcription::choose_parakeet_provider(*dir, service.num_threads(), options.create_recognizer);
  // A choice that reports DirectML as working needs no second test. Otherwise the chosen provider
  // is probed here, and that result decides availability.
  bool available = choice.directml_ok;
  if (!available)
    available =
        transcription::probe_parakeet_provider(*dir, choice.provider, service.num_threads(), options.create_recognizer);
  return ProbeOutcome{choice.provider, available, true};
}

// Declared ahead of its use; the definition is in the later unnamed namespace block, which is the
// same namespace within this source file.
json::Ordered parakeet_probe_result_to_json(const ParakeetProbeResult& r);

Reply probe_parakeet_transcription(const Call& call) {
  auto service = HX_TRY(call.service());
  try {
    auto outcome = probe_parakeet(*service);
    ParakeetProbeResult r;
    if (!outcome) {
      // A not-installed error is not a failure of the command: `r` keeps its defaults and is still
      // answered. Other kinds end the call with their error.
      if (outcome.error().kind != TranscriptionError::Kind::NotInstalled) return fail(outcome.error().to_error());
    } else {
      r.available = outcome->available;
      r.provider = outcome->provider;
      r.model_installed = outcome->model_installed;
    }
    // With the model present but no provider starting, the reason is the inference text; with no
    // model it is the not-installed text. An available probe gets no reason here.
    if (!r.available) r.reason = r.model_installed ? "Failed to start Parakeet inference." : "Model is not installed.";
    return parakeet_probe_result_to_json(r);
  } catch (const std::exception& e) { return fail(std::string("Probe task failed: ") + e.what()); }
}

Reply transcribe_parakeet_local(const Call& call) {
  // Only the audio path is used: no vocal isolation and no language choice here.
  auto request = HX_TRY(call.args().with("request", read_parakeet_transcribe_request));
  auto service = HX_TRY(call.service());
  // Only audio inside the projects is read.
  auto checked = HX_TRY(trovel::resolve_project_audio_path(request.audio_path));
  try {
    // The flag is local and const, so nothing can cancel this transcription once it has started.
    const CancelFlag never_set;
    auto result = service->transcribe(checked.string(), never_set, nullptr);
    if (!result) return fail(result.error().to_error());
    // The result is written as JSON text and parsed back, so the answer takes its shape from the
    // same writer instead of a second conversion kept here.
    auto answer = json::parse_ordered(transcription::write_transcription_result_json(*result));
    if (!answer) return fail(answer.error());
    return std::move(*answer);
  } catch (const std::exception& e) { return fail(std::string("Transcription task failed: ") + e.what()); }
}

}  // namespace

// Accepts a request either as an object with named keys or as an array in the order audio path,
// language, vocal isolation. `type_name` only appears in error texts.
Result<TranscribeRequest> read_transcribe_request(const Json& value, std::string_view type_name) {
  const std::string name(type_name);
  TranscribeRequest out;
  if (value.is_object()) {
    // Entries in the byte order of their keys, as the reader keeps them.
    bool have_path = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      if (key == "audioPath") {
        if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
        out.audio_path = v.get<std::string>();
        have_path = true;
      } else if (key == "isolateVocals") {
        if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
        out.isolate_vocals = v.get<bool>();
      } else if (key == "language") {
        out.language = HX_TRY(read_language(v));
      }
    }
    // Checked after the loop, so a badly typed value is reported before a missing path:
    // {"language": 5} fails on the language. Unknown keys are ignored.
    if (!have_path) return fail(json::missing_field("audioPath"));
    return out;
  }
  if (value.is_array()) {
    // Elements are checked from left to right: [] fails with length 0, ["a.wav"] with length 1,
    // and ["a.wav", null] is accepted with vocal isolation left at its default.
    const std::string expected = "struct " + name + " with 3 elements";
    if (value.empty()) return fail(json::invalid_length(0, expected));
    if (!value[0].is_string()) return fail(json::invalid_type(value[0], "a string"));
    out.audio_path = value[0].get<std::string>();
    if (value.size() < 2) return fail(json::invalid_length(1, expected));
    out.language = HX_TRY(read_language(value[1]));
    if (value.size() >= 3) {
      if (!value[2].is_boolean()) return fail(json::invalid_type(value[2], "a boolean"));
      out.isolate_vocals = value[2].get<bool>();
    }
    // Excess length is tested last, so in a four-element array a wrong type among the first three
    // is reported instead.
    if (value.size() > 3) return fail(json::invalid_length(value.size(), "fewer elements in array"));
    return out;
  }
  return fail(json::invalid_type(value, "struct " + name));
}

namespace {

json::Ordered parakeet_probe_result_to_json(const ParakeetProbeResult& r) {
  json::Ordered o = json::Ordered::object();
  o["available"] = r.available;
  // An absent provider or reason is written as null, so all four keys are present in every answer.
  o["provider"] = r.provider ? json::Ordered(*r.provider) : json::Ordered(nullptr);
  o["modelInstalled"] = r.model_installed;
  o["reason"] = r.reason ? json::Ordered(*r.reason) : json::Ordered(nullptr);
  return o;
}

}  // namespace

Status dispatch_transcription_result(const video::NativeJobContext& context,
                                     const transcription::TranscriptionResult& r) {
  return video::dispatch_native_job_message(
      context, {video::NativeJobMessageKind::Result, transcription::transcription_result_value(r)}, false);
}

Status dispatch_transcription_progress(const video::NativeJobContext& context,
                                       const transcription::TranscriptionProgress& p) {
  return video::dispatch_native_job_message(
      context, {video::NativeJobMessageKind::Progress, transcription::transcription_progress_value(p)}, false);
}

Status send_transcription_progress(transcription::ProgressChannel& channel, transcription::TranscriptionProgress p) {
  // A refused send becomes an error for the caller to act on. The progress value has been moved by
  // then, so it cannot be sent again from here.
  if (!channel.try_send(std::move(p))) return fail("sending on a disconnected channel");
  return ok();
}

Json transcription_job_error_value(const Error& error) {
  Json o = Json::object();
  o["message"] = error.text;
  // Every error sent in this form is marked fatal, whatever its kind; `code` carries the kind's
  // name so the receiver can tell errors apart without reading the message.
  o["fatal"] = true;
  o["code"] = std::string(error_kind_name(error.kind));
  return o;
}

// Both commands may run inference, so they go to the blocking pool and do not hold up the routing
// thread.
void register_transcription_commands(CommandTable& table) {
  table.add_blocking("probe_parakeet_transcription", probe_parakeet_transcription);
  table.add_blocking("transcribe_parakeet_local", transcribe_parakeet_local);
}

}  // namespace hx::commands
