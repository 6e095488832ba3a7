/*
 * Makes recognisers whose output depends only on loudness and position, so a run can predict the
 * words. The environment check yields a factory that holds the gate path; each call of that
 * factory opens its own descriptor and hands it to a new recogniser, which closes it on
 * destruction. Decoding first builds the full result, then waits at the gate if there were words,
 * then returns.
 */
#include "transcription/fake_recognizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace hx::transcription {
namespace {

constexpr const char* kLog = "app_lib::transcription::parakeet";
constexpr double kWordSeconds = 0.5;
constexpr double kQuietRms = 0.01;

class FakeRecognizer final : public SpeechRecognizer {
 public:
  explicit FakeRecognizer(int gate) : gate_(gate) {}
  ~FakeRecognizer() override {
    if (gate_ >= 0) ::close(gate_);
  }
  // The object owns its descriptor, so a copy would close the same one twice.
  FakeRecognizer(const FakeRecognizer&) = delete;
  FakeRecognizer& operator=(const FakeRecognizer&) = delete;

  const std::string& provider() const override { return provider_; }

  std::optional<OfflineRecognizerResult> decode(std::int32_t sample_rate, std::span<const float> samples) override {
    if (sample_rate <= 0) return std::nullopt;
    // At 16000 Hz a window is 8000 samples. At 1 Hz the product is 0.5, and the floor of one
    // sample keeps the loop below advancing.
    const auto window = static_cast<std::size_t>(std::max(1.0, kWordSeconds * sample_rate));
    OfflineRecognizerResult r;
    r.timestamps.emplace();
    r.durations.emplace();
    // The counter also moves on over quiet windows, so a word's number gives its place: half a
    // second of silence and then speech starts with "word1" at 0.5 s. The last window may be short
    // but is never empty, so the division by its size holds.
    for (std::size_t from = 0, n = 0; from < samples.size(); from += window, ++n) {
      const auto part = samples.subspan(from, std::min(window, samples.size() - from));
      double sum = 0;
      for (float s : part) sum += static_cast<double>(s) * s;
      if (std::sqrt(sum / static_cast<double>(part.size())) < kQuietRms) continue;
      const std::string word = "word" + std::to_string(n);
      r.text += (r.text.empty() ? "" : " ") + word;
      // These bytes are U+2581, the mark SentencePiece vocabularies put at the start of a word.
      r.tokens.push_back("\xE2\x96\x81" + word);
      r.timestamps->push_back(static_cast<float>(static_cast<double>(from) / sample_rate));
      // A full window gives 0.4 s, which leaves a gap of 0.1 s before the next word.
      r.durations->push_back(static_cast<float>(0.8 * static_cast<double>(part.size()) / sample_rate));
    }
    if (!r.tokens.empty() && gate_ >= 0) {
      log::info(kLog, "Fake recogniser: {} words wait at the gate", r.tokens.size());
      char byte = 0;
      ssize_t got;
      // Only an interrupted read is repeated; any other outcome lets the decode go on, and the
      // byte's value is ignored.
      do got = ::read(gate_, &byte, 1);
      while (got < 0 && errno == EINTR);
    }
    log::info(kLog, "Fake recogniser: {} samples at {} Hz, {} words", samples.size(), sample_rate, r.tokens.size());
    return r;
  }

 private:
  std::string provider_ = "cpu";
  int gate_;
};

}  // namespace

RecognizerFactory fake_recognizer_factory(std::optional<std::filesystem::path> gate) {
  return [gate = std::move(gate)](const std::filesystem::path&, const std::string& provider,
                                  std::uint32_t) -> TResult<std::unique_ptr<SpeechRecognizer>> {
    // Like the library here: only the CPU loads.
    if (provider != "cpu") return tfail(TranscriptionError::model_load("The fake recogniser runs on the CPU only"));
    int fd = -1;
    // Opened for reading and writing, so the open never waits for a writer
    // and a read never sees the end of the file.
    if (gate) fd = ::open(gate->c_str(), O_RDWR | O_CLOEXEC);
    if (gate && fd < 0) return tfail(TranscriptionError::model_load("Cannot open the speech gate " + gate->string()));
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<FakeRecognizer>(fd));
  };
}

std::optional<RecognizerFactory> fake_recognizer_from_environment() {
#ifdef HALVEX_ALLOW_FAKE_SPEECH
  const char* automation = std::getenv("HALVEX_AUTOMATION");
  const char* choice = std::getenv("HALVEX_SPEECH_RECOGNIZER");
  if (!automation || std::string_view(automation) != "1" || !choice || std::string_view(choice) != "fake")
    return std::nullopt;
  std::optional<std::filesystem::path> gate;
  // An empty variable counts as no gate, and decoding then never waits.
  if (const char* g = std::getenv("HALVEX_SPEECH_GATE"); g && *g) gate = g;
  log::warn(kLog, "Speech: the fake recogniser stands in for the model");
  return fake_recognizer_factory(std::move(gate));
#else
  return std::nullopt;
#endif
}

}  // namespace hx::transcription
