#include "commands/transcription_jobs.h"

#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/speech_model_commands.h"
#include "commands/transcription_commands.h"
#include "core/log.h"
#include "core/runtime.h"
#include "transcription/audio_decode.h"
#include "transcription/parakeet_worker.h"
#include "transcription/wav_pcm.h"
#include "transcription/wav_write.h"
#include "trovel/data/files.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

using json::Json;
using transcription::TranscriptionError;
using transcription::TranscriptionProgress;

constexpr const char* kLog = "app_lib::commands::transcription";

std::mutex& options_mutex() {
  static std::mutex m;
  return m;
}
TranscriptionJobOptions& options_slot() {
  static TranscriptionJobOptions o;
  return o;
}
TranscriptionJobOptions job_options() {
  std::lock_guard lock(options_mutex());
  return options_slot();
}

// One lock per isolated-vocals file, so two preparations in one folder take
// turns from the isolation until the engine has opened the file.
std::shared_ptr<void> lock_output_path(const std::filesystem::path& output) {
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(output, ec), ec).string();
  if (key.empty()) key = output.string();
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(map_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  struct Hold {
    std::shared_ptr<std::mutex> mutex;
    std::unique_lock<std::mutex> lock;
  };
  auto hold = std::make_shared<Hold>();
  hold->mutex = m;
  hold->lock = std::unique_lock<std::mutex>(*m);
  return hold;
}

TranscriptionProgress isolation_report(double ratio, std::string provider) {
  TranscriptionProgress p;
  p.phase = "isolating_vocals";
  p.ratio = ratio;
  p.provider = std::move(provider);
  return p;
}

// What a job's blocking part ends with: a result payload or an error.
struct JobOutcome {
  std::optional<Json> result;
  Error error;
};

void forward_transcription_progress(transcription::ProgressChannel& channel, const video::NativeJobContext& context);

// The frame of every job: progress channel, forwarder thread, blocking part
// on the blocking pool, one final message, unregistration. A job whose flag
// is set by then ends as cancelled, whatever its blocking part gave.
void spawn_job(std::shared_ptr<video::NativeJobRegistry> registry, video::NativeJobContext context,
               std::string join_prefix,
               std::function<JobOutcome(const std::shared_ptr<transcription::ProgressChannel>&)> part) {
  Runtime::global().spawn_blocking([registry = std::move(registry), context = std::move(context),
                                    join_prefix = std::move(join_prefix), part = std::move(part)] {
    auto channel = transcription::make_progress_channel();
    std::thread forwarder;
    JobOutcome outcome;
    try {
      forwarder = std::thread([channel, context] { forward_transcription_progress(*channel, context); });
      outcome = part(channel);
    } catch (const std::exception& e) { outcome = {std::nullopt, Error(join_prefix + e.what())}; } catch (...) {
      outcome = {std::nullopt, Error(join_prefix + "the task ended abnormally")};
    }
    channel->close();
    if (forwarder.joinable()) forwarder.join();
    // Exactly one final message: a page that is gone cannot be told, and the
    // job ends either way. A result is not forced, so a cancel that lands
    // between the look at the flag and its dispatch stops it; the job then
    // ends as cancelled, as if the cancel had come a moment sooner.
    const auto cancelled = [&] {
      (void)video::dispatch_native_job_error_value(
          context, transcription_job_error_value(TranscriptionError::cancelled().to_error()));
    };
    if (context.cancel.is_cancelled()) {
      cancelled();
    } else if (outcome.result) {
      auto sent =
          video::dispatch_native_job_message(context, {video::NativeJobMessageKind::Result, *outcome.result}, false);
      if (!sent && sent.error().is(ErrorKind::cancelled)) cancelled();
    } else {
      (void)video::dispatch_native_job_error_value(context, transcription_job_error_value(outcome.error));
    }
    video::finish_native_job(*registry, context.session_id, context.job_id);
  });
}

ProgressCallback channel_sender(const std::shared_ptr<transcription::ProgressChannel>& channel) {
  return [channel](TranscriptionProgress p) { return send_transcription_progress(*channel, std::move(p)); };
}

struct JobStart {
  std::string session_id, job_id;
  TranscribeRequest request;
  std::string checked_path;  // the canonical audio path
  std::shared_ptr<video::NativeJobRegistry> registry;
};

// Arguments, the audio path rule, then registration. The path is checked
// before anything else happens: the page never names a file outside the
// projects to read, nor a folder outside them to write isolated vocals to.
Result<std::pair<JobStart, video::NativeJobContext>> begin_job(const Call& call, bool parakeet) {
  JobStart s;
  s.session_id = HX_TRY(call.args().req<std::string>("sessionId"));
  s.job_id = HX_TRY(call.args().req<std::string>("jobId"));
  s.request = HX_TRY(
      call.args().with("request", parakeet ? read_parakeet_transcribe_request : read_whisper_transcribe_request));
  // Only checks that the service is managed before the job starts.
  if (parakeet) (void)HX_TRY(call.service());
  s.registry = HX_TRY(call.jobs());
  auto checked = trovel::resolve_project_audio_path(s.request.audio_path);
  if (!checked) return fail(checked.error());
  s.checked_path = checked->string();
  auto flag = HX_TRY(video::register_native_job(*s.registry, s.session_id, s.job_id));
  auto context = video::new_native_job_context(call.webview(), s.session_id, s.job_id, flag);
  return std::pair{std::move(s), std::move(context)};
}

Reply start_parakeet_transcription(const Call& call) {
  auto [start, context] = HX_TRY(begin_job(call, true));
  // begin_job has found the service managed.
  auto service = must(call.service());
  const CancelFlag cancel = context.cancel;
  spawn_job(start.registry, context, "Native task join error: ",
            [service, cancel, path = start.checked_path, isolate = start.request.isolate_vocals](
                const std::shared_ptr<transcription::ProgressChannel>& channel) -> JobOutcome {
              auto prepared =
                  prepare_transcription_audio(path, isolate, &cancel, channel_sender(channel), job_options().isolate);
              if (!prepared) return {std::nullopt, TranscriptionError::inference(prepared.error()).to_error()};
              auto result = service->transcribe(prepared->path, cancel, channel);
              if (!result) return {std::nullopt, result.error().to_error()};
              return {transcription::transcription_result_value(*result), {}};
            });
  return Answer{};
}

Result<transcription::TranscriptionResult> whisper_pass(const std::string& path, const TranscribeRequest& request,
                                                        const CancelFlag* cancel, const ProgressCallback& progress) {
  const auto options = job_options();
  auto prepared = HX_TRY(prepare_transcription_audio(path, request.isolate_vocals, cancel, progress, options.isolate));
  return transcription::run_whisper_pass(prepared.path, request.language, options.whisper, cancel, progress);
}

Reply start_whisper_transcription(const Call& call) {
  auto [start, context] = HX_TRY(begin_job(call, false));
  const CancelFlag cancel = context.cancel;
  spawn_job(start.registry, context, "Whisper task join error: ",
            [cancel, path = start.checked_path,
             request = start.request](const std::shared_ptr<transcription::ProgressChannel>& channel) -> JobOutcome {
              auto result = whisper_pass(path, request, &cancel, channel_sender(channel));
              if (!result) return {std::nullopt, std::move(result.error())};
              return {transcription::transcription_result_value(*result), {}};
            });
  return Answer{};
}

Reply start_prepare_transcription_audio(const Call& call) {
  auto [start, context] = HX_TRY(begin_job(call, false));
  const CancelFlag cancel = context.cancel;
  spawn_job(
      start.registry, context, "Prepare audio task join error: ",
      [cancel, path = start.checked_path, sent = start.request.audio_path, isolate = start.request.isolate_vocals](
          const std::shared_ptr<transcription::ProgressChannel>& channel) -> JobOutcome {
        Json payload = Json::object();
        if (isolate) {
          auto prepared =
              prepare_transcription_audio(path, true, &cancel, channel_sender(channel), job_options().isolate);
          if (!prepared) return {std::nullopt, std::move(prepared.error())};
          payload["audioPath"] = prepared->path;
        } else {
          auto wav = prepare_speech_wav(path, &cancel);
          if (!wav) return {std::nullopt, std::move(wav.error())};
          // A file that already is the speech WAV comes back as the page named it.
          payload["audioPath"] = wav->path == path ? sent : wav->path;
        }
        return {std::move(payload), {}};
      });
  return Answer{};
}

Reply transcribe_whisper_local(const Call& call) {
  auto request = HX_TRY(call.args().with("request", read_whisper_transcribe_request));
  log::info(kLog, "Whisper command: queued transcription audio={} language={}", request.audio_path,
            request.language.value_or("auto"));
  auto checked = trovel::resolve_project_audio_path(request.audio_path);
  if (!checked) {
    log::error(kLog, "Whisper command: transcription failed: {}", checked.error().text);
    return fail(checked.error());
  }
  Result<transcription::TranscriptionResult> result = fail(std::string());
  try {
    result = whisper_pass(checked->string(), request, nullptr, nullptr);
  } catch (const std::exception& e) { return fail(std::string("Whisper transcription task failed: ") + e.what()); }
  if (!result) {
    log::error(kLog, "Whisper command: transcription failed: {}", result.error().text);
    return fail(result.error());
  }
  log::info(kLog, "Whisper command: completed duration_ms={} processing_ms={} words={}", result->duration_ms,
            result->processing_time_ms, result->words.size());
  auto answer = json::parse_ordered(transcription::write_transcription_result_json(*result));
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

Reply read_transcription_audio_bytes(const Call& call) {
  auto path = HX_TRY(call.args().req<std::string>("path"));
  auto checked = HX_TRY(trovel::resolve_project_audio_path(path));
  // Opened without waiting: a FIFO put in the checked file's place is refused.
  auto bytes = trovel::read_whole_file(checked);
  if (!bytes) return fail(bytes.error());
  return Json(*bytes);
}

}  // namespace

std::filesystem::path vocals_output_path(const std::string& audio_path) {
  const std::filesystem::path p(audio_path);
  if (!p.has_parent_path()) {
    if (p.has_filename()) return std::filesystem::path(std::string(kVocalsFileName));
    return std::filesystem::path(".") / std::string(kVocalsFileName);
  }
  return p.parent_path() / std::string(kVocalsFileName);
}

Result<PreparedAudio> prepare_transcription_audio(const std::string& audio_path, bool isolate, const CancelFlag* cancel,
                                                  const ProgressCallback& progress, const IsolateFn& isolate_fn) {
  if (!isolate) return PreparedAudio{audio_path, nullptr};
  const auto output = vocals_output_path(audio_path);
  // The device the separation session runs on, as the isolation will report it.
  const std::string device = transcription::vocals_provider();
  if (progress) HX_TRY_STATUS(progress(isolation_report(0.0, device)));
  if (cancel && cancel->is_cancelled()) return fail(TranscriptionError::cancelled().to_error());
  auto hold = lock_output_path(output);
  double last = 0.0;
  const transcription::RatioCallback on_ratio = [&](double ratio) -> Status {
    if (cancel && cancel->is_cancelled()) return fail(TranscriptionError::cancelled().to_error());
    last = ratio;
    if (!progress) return ok();
    return progress(isolation_report(ratio, device));
  };
  auto provider = HX_TRY(isolate_fn ? isolate_fn(audio_path, output, on_ratio, cancel)
                                    : transcription::isolate_vocals(audio_path, output, on_ratio, cancel));
  if (progress) HX_TRY_STATUS(progress(isolation_report(std::isnan(last) ? 1.0 : std::max(last, 1.0), provider)));
  return PreparedAudio{output.string(), std::move(hold)};
}

namespace {

// "transcribe-audio.wav" in the folder of the audio file, as for the vocals.
std::filesystem::path speech_wav_output_path(const std::string& audio_path) {
  auto out = vocals_output_path(audio_path);
  out.replace_filename(std::string(kSpeechWavFileName));
  return out;
}

}  // namespace

Result<PreparedAudio> prepare_speech_wav(const std::string& audio_path, const CancelFlag* cancel) {
  if (cancel && cancel->is_cancelled()) return fail(TranscriptionError::cancelled().to_error());
  // Opened once, without waiting: the WAV check and the decoding read this
  // descriptor, so a FIFO put in the file's place is refused, not waited on.
  auto file = open_media_file(audio_path, LinkPolicy::refuse);
  if (!file) return fail(file.error().context("Failed to open audio: "));
  if (auto wav = transcription::WavReader::open(*file, audio_path)) {
    const auto& layout = wav->format();
    if (layout.channels == 0) return fail(TranscriptionError::invalid_audio(transcription::kNoChannelsText).to_error());
    // Refused as every engine would refuse them, before FFmpeg sizes its
    // buffers by the rate.
    if (!transcription::plausible_sample_rate(layout.sample_rate))
      return fail(TranscriptionError::invalid_audio("Invalid sample rate").to_error());
    if (wav->total_frames() == 0)
      return fail(TranscriptionError::invalid_audio(transcription::kNoAudioSamplesText).to_error());
    // Only a plain PCM header is used as it is: the speech library's reader
    // takes no extensible header, whatever its samples.
    if (transcription::is_plain_pcm16_mono(layout, kSpeechSampleRate)) return PreparedAudio{audio_path, nullptr};
  }
  const auto output = speech_wav_output_path(audio_path);
  auto hold = lock_output_path(output);
  HX_TRY_STATUS(transcription::write_pcm16_wav(
      output, kSpeechSampleRate, 1, [&](const transcription::WavSampleSink& put) -> Status {
        return transcription::decode_audio_stream(*file, audio_path, kSpeechSampleRate, 1,
                                                  [&](std::span<const float> samples) -> Status {
                                                    if (cancel && cancel->is_cancelled())
                                                      return fail(TranscriptionError::cancelled().to_error());
                                                    return put(samples);
                                                  });
      }));
  return PreparedAudio{output.string(), std::move(hold)};
}

namespace {

// The receiving side of a job: every report dispatched in order until the
// channel is closed and drained, the flag is set or a dispatch is refused;
// then the channel is closed so later reports fail. Runs on a thread of its
// own, so a waiting forwarder never holds a runtime thread.
void forward_transcription_progress(transcription::ProgressChannel& channel, const video::NativeJobContext& context) {
  while (auto report = channel.recv()) {
    if (context.cancel.is_cancelled()) break;
    if (!dispatch_transcription_progress(context, *report)) break;
  }
  channel.close();
}

}  // namespace

void set_transcription_job_options_for_testing(TranscriptionJobOptions options) {
  std::lock_guard lock(options_mutex());
  options_slot() = std::move(options);
}

void register_transcription_job_commands(CommandTable& table) {
  table.add_sync("start_parakeet_transcription", start_parakeet_transcription);
  table.add_sync("start_whisper_transcription", start_whisper_transcription);
  table.add_sync("start_prepare_transcription_audio", start_prepare_transcription_audio);
  table.add_blocking("transcribe_whisper_local", transcribe_whisper_local);
  table.add_blocking("read_transcription_audio_bytes", read_transcription_audio_bytes);
  register_speech_model_commands(table);
}

}  // namespace hx::commands
