#pragma once
// Parakeet recognisers: creation on an execution provider, the probe decode,
// and the choice between DirectML and the CPU.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sherpa_onnx.h"
#include "transcription/recognizer_result.h"
#include "transcription/records.h"

namespace hx::transcription {

// What the Parakeet worker drives: one decode of a buffer at a time, on the
// thread that owns the recogniser.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // "directml" or "cpu".
  virtual const std::string& provider() const = 0;
  // The library's decoding sequence; none when no result could be read.
  virtual std::optional<OfflineRecognizerResult> decode(std::int32_t sample_rate, std::span<const float> samples) = 0;
};

// A recogniser of the speech library; destroyed with its owner.
class ParakeetRecognizer final : public SpeechRecognizer {
 public:
  ParakeetRecognizer(std::string provider, const sherpa::c::OfflineRecognizer* handle)
      : provider_(std::move(provider)), handle_(handle) {}
  ~ParakeetRecognizer() override { sherpa::destroy_offline_recognizer(handle_); }
  ParakeetRecognizer(const ParakeetRecognizer&) = delete;
  ParakeetRecognizer& operator=(const ParakeetRecognizer&) = delete;

  const std::string& provider() const override { return provider_; }
  std::optional<OfflineRecognizerResult> decode(std::int32_t sample_rate, std::span<const float> samples) override;

 private:
  std::string provider_;
  const sherpa::c::OfflineRecognizer* handle_;
};

// The Parakeet configuration: transducer files and tokens of the folder,
// "nemo_transducer", 16 kHz, 80 features, the provider and thread count.
sherpa::OfflineRecognizerConfig parakeet_recognizer_config(const std::string& encoder, const std::string& decoder,
                                                           const std::string& joiner, const std::string& tokens,
                                                           const std::string& provider, std::uint32_t threads);

TResult<std::unique_ptr<SpeechRecognizer>> create_parakeet_recognizer(const std::filesystem::path& dir,
                                                                      const std::string& provider,
                                                                      std::uint32_t threads);

// How recognisers are created; the service and the probe take one so that
// tests can stand a fake in for the library.
using RecognizerFactory = std::function<TResult<std::unique_ptr<SpeechRecognizer>>(
    const std::filesystem::path& dir, const std::string& provider, std::uint32_t threads)>;

// DirectML first, then the CPU; the error is the CPU attempt's.
TResult<std::unique_ptr<SpeechRecognizer>> open_parakeet_recognizer(const std::filesystem::path& dir,
                                                                    std::uint32_t threads,
                                                                    const RecognizerFactory& create);
// Loads the model on the provider and decodes one second of silence.
bool probe_parakeet_provider(const std::filesystem::path& dir, const std::string& provider, std::uint32_t threads,
                             const RecognizerFactory& create);

struct ProviderChoice {
  std::string provider;
  bool directml_ok = false;
};
ProviderChoice choose_parakeet_provider(const std::filesystem::path& dir, std::uint32_t threads,
                                        const RecognizerFactory& create);

// The library-backed factory (create_parakeet_recognizer).
RecognizerFactory library_recognizer_factory();

}  // namespace hx::transcription
