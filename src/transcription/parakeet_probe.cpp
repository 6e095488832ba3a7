/*
 * Creates Parakeet recognisers and settles which provider they run on. create_parakeet_recognizer
 * checks the files, the platform and the library, has the model checked by a helper, and then
 * loads it in this process. open_parakeet_recognizer keeps the first recogniser that loads,
 * DirectML before CPU, whereas choose_parakeet_provider relies on a probe that also decodes
 * silence and then drops its recogniser. Both reach the library through the factory they are
 * given.
 */
#include "transcription/parakeet_probe.h"

#include <system_error>

#include <fmt/format.h>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"
#include "transcription/platform_gpu.h"
#include "transcription/speech_model_check.h"

namespace hx::transcription {
namespace {

constexpr const char* kTarget = "app_lib::transcription::parakeet_probe";
constexpr const char* kGpuAdvice =
    "GPU inference on Windows needs the speech library built with DirectML support and the program rebuilt with it.";

}  // namespace

std::optional<OfflineRecognizerResult> ParakeetRecognizer::decode(std::int32_t sample_rate,
                                                                  std::span<const float> samples) {
  // The library's result arrives as JSON text; no text means no result, and otherwise the parser's
  // answer is passed on unchanged.
  auto json = sherpa::decode_buffer(handle_, sample_rate, samples);
  if (!json) return std::nullopt;
  return parse_recognizer_result(*json);
}

namespace {

// The folder joined with the file name, as text: NotInstalled when the file's
// metadata cannot be read, ModelLoad "Invalid path: …" when it is not UTF-8.
TResult<std::string> model_file_path(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path path = dir / name;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // The second test catches a missing file that the status call reported without an error code.
  if (ec || !std::filesystem::exists(path, ec)) return tfail(TranscriptionError::not_installed());
  if (!utf8::valid(path.native()))
    return tfail(TranscriptionError::model_load("Invalid path: " + utf8::lossy(path.native())));
  return path.native();
}

}  // namespace

sherpa::OfflineRecognizerConfig parakeet_recognizer_config(const std::string& encoder, const std::string& decoder,
                                                           const std::string& joiner, const std::string& tokens,
                                                           const std::string& provider, std::uint32_t threads) {
  sherpa::OfflineRecognizerConfig c;
  // This is the rate of the feature extraction; decode hands over the rate of its buffer
  // separately.
  c.feat.sample_rate = 16000;
  c.feat.feature_dim = 80;
  c.model.transducer.encoder = encoder;
  c.model.transducer.decoder = decoder;
  c.model.transducer.joiner = joiner;
  c.model.tokens = tokens;
  c.model.model_type = "nemo_transducer";
  c.model.provider = provider;
  c.model.num_threads = static_cast<std::int32_t>(threads);
  c.model.debug = false;
  return c;
}

TResult<std::unique_ptr<SpeechRecognizer>> create_parakeet_recognizer(const std::filesystem::path& dir,
                                                                      const std::string& provider,
                                                                      std::uint32_t threads) {
  std::vector<std::string> paths;
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    // The order of the names matters: paths[0] to paths[3] are passed on below as encoder,
    // decoder, joiner and tokens. The first file that fails ends the creation.
    paths.push_back(HX_TRY(model_file_path(dir, name)));
  }
  // One text for three cases: DirectML not available, a refusal in the helper and a null handle
  // from the library. Callers see the same failure for each.
  const std::string refused = "Failed to create OfflineRecognizer (provider=" + provider + ")";
  // The library takes "directml" here but would run it on the CPU; this
  // platform has no DirectML, so that attempt fails and the CPU one follows.
  if (provider == "directml" && !directml_available()) return tfail(TranscriptionError::model_load(refused));
  // Asked before the model check, so that a library that cannot be loaded is reported as such and
  // not as a bad model.
  if (!sherpa::api())
    return tfail(TranscriptionError::model_load("Speech library cannot be loaded: " + sherpa::api_error()));
  // A model this run has not loaded yet is loaded by the helper first: files
  // the library cannot use would end this process.
  auto checked = check_speech_model(parakeet_model_check(paths, provider, threads));
  // An error here means the check itself gave no verdict; the two verdicts below are about the
  // model. Any other verdict goes on to the real load.
  if (!checked) return tfail(TranscriptionError::model_load(checked.error()));
  if (checked->verdict == SpeechModelVerdict::Refused) return tfail(TranscriptionError::model_load(refused));
  if (checked->verdict == SpeechModelVerdict::Fatal)
    return tfail(TranscriptionError::model_load(
        fmt::format("The files in {} are not a Parakeet model the speech library can load (a test load ended with {}).",
                    utf8::lossy(dir.native()), checked->detail)));
  // The new ParakeetRecognizer takes over the handle and destroys it in its destructor, which is
  // why that class cannot be copied.
  const auto* handle = sherpa::create_offline_recognizer(
      parakeet_recognizer_config(paths[0], paths[1], paths[2], paths[3], provider, threads));
  if (!handle) return tfail(TranscriptionError::model_load(refused));
  return std::unique_ptr<SpeechRecognizer>(std::make_unique<ParakeetRecognizer>(provider, handle));
}

namespace {

// True when one decode of the samples gave a result, whatever its text.
bool probe_decode(SpeechRecognizer& recognizer, std::int32_t sample_rate, std::span<const float> samples) {
  // Silence may well give an empty text, so the text cannot be the test.
  return recognizer.decode(sample_rate, samples).has_value();
}

}  // namespace

TResult<std::unique_ptr<SpeechRecognizer>> open_parakeet_recognizer(const std::filesystem::path& dir,
                                                                    std::uint32_t threads,
                                                                    const RecognizerFactory& create) {
  auto gpu = create(dir, "directml", threads);
  if (gpu) {
    log::info(kTarget, "Parakeet: using DirectML provider");
    return gpu;
  }
  // The DirectML error ends up in the log only; if the CPU attempt fails too, the caller gets that
  // second error.
  log::warn(kTarget, "Parakeet DirectML load failed ({}); falling back to CPU. {}", gpu.error().display(), kGpuAdvice);
  return create(dir, "cpu", threads);
}

bool probe_parakeet_provider(const std::filesystem::path& dir, const std::string& provider, std::uint32_t threads,
                             const RecognizerFactory& create) {
  auto recognizer = create(dir, provider, threads);
  if (!recognizer) {
    // Logged at debug level for DirectML because choose_parakeet_provider adds its own warning and
    // falls back; a CPU failure has no such follow-up here.
    if (provider == "directml")
      log::debug(kTarget, "Parakeet DirectML load failed: {}", recognizer.error().display());
    else
      log::warn(kTarget, "Parakeet CPU load failed: {}", recognizer.error().display());
    return false;
  }
  // 16000 zero samples at 16000 Hz make the one second of silence.
  const std::vector<float> silence(16000, 0.0f);
  // The recogniser is destroyed on return, so a successful probe does not keep the model loaded
  // and the caller has to create it again.
  return probe_decode(**recognizer, 16000, silence);
}

ProviderChoice choose_parakeet_provider(const std::filesystem::path& dir, std::uint32_t threads,
                                        const RecognizerFactory& create) {
  if (probe_parakeet_provider(dir, "directml", threads, create)) {
    log::info(kTarget, "Parakeet: using DirectML provider");
    return {"directml", true};
  }
  log::warn(kTarget, "Parakeet DirectML probe failed; falling back to CPU. {}", kGpuAdvice);
  // The CPU is the answer without a probe of its own, so this choice does not show that the model
  // loads there.
  return {"cpu", false};
}

RecognizerFactory library_recognizer_factory() { return create_parakeet_recognizer; }

}  // namespace hx::transcription
