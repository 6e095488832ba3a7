/*
 * Turns a WAV file into timed words, segments and text by running a decoder over overlapping
 * windows of its samples. The file reader, the decoder factory and the model folder can each be
 * supplied through the options; otherwise the speech library's own are used, wrapped by the
 * helpers in the unnamed namespace. Model and audio checks come before the costly loading of the
 * recogniser. The window loop then carries three things forward: the merged word list, the
 * language once it is settled, and the current decoder, which may be replaced when the language
 * settles.
 */
#include "transcription/whisper_pass.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>

#include "sherpa_onnx.h"
#include "transcription/models/whisper_models.h"
#include "transcription/parakeet_tokens.h"
#include "transcription/wav_pcm.h"

namespace hx::transcription {
namespace {

// Adapts the library's recogniser handle to the decoder interface and owns it: the destructor
// gives the handle back. The factory below builds it straight into a unique_ptr, so replacing the
// pass's decoder also frees the old recogniser.
class LibraryDecoder final : public WhisperDecoder {
 public:
  explicit LibraryDecoder(WhisperRecognizer r) : r_(std::move(r)) {}
  ~LibraryDecoder() override { sherpa::destroy_offline_recognizer(r_.handle); }
  std::optional<OfflineRecognizerResult> decode(std::int32_t rate, std::span<const float> samples) override {
    auto json = sherpa::decode_buffer(r_.handle, rate, samples);
    // No JSON from the library becomes an empty optional, which the pass reports as a window
    // without a result rather than as silence.
    if (!json) return std::nullopt;
    return parse_recognizer_result(*json);
  }
  const std::string& provider() const override { return r_.provider; }

 private:
  WhisperRecognizer r_;
};

constexpr const char* kUnreadableWave = "Failed to read WAV audio file";
constexpr const char* kInvalidRate = "Invalid sample rate";

// The library's reader reserves the data chunk's declared length before it
// reads, and reads headers its own way: a small file declaring gigabytes
// would take that memory first (or, past the largest vector, end the
// program). So our reader looks at the file first, and the library sees
// only a file it reads whole and bounded by what the file holds: any file
// our reader refuses, or whose data is cut short, is refused here, and so
// are rates no audio file carries and files without a complete frame. The
// error is the pass's InvalidAudio message. The file is opened once,
// without waiting on a FIFO, and the library reads that descriptor through
// its /proc name, never the page's name again.
Result<WhisperWave> library_read_wave(const std::string& path) {
  auto file = open_media_file(path);
  if (!file) return fail(kUnreadableWave);
  {
    auto header = WavReader::open(*file, path);
    if (!header || header->data_cut_short()) return fail(kUnreadableWave);
    if (header->format().channels == 0) return fail(kNoChannelsText);
    if (!plausible_sample_rate(header->format().sample_rate)) return fail(kInvalidRate);
    if (header->total_frames() == 0) return fail(kNoAudioSamplesText);
  }  // our reader's duplicate is closed before the library reads
  auto wave = sherpa::read_wave(descriptor_path(file->get()));
  if (!wave) return fail(kUnreadableWave);
  WhisperWave out;
  out.sample_rate = wave->sample_rate;
  // A null buffer or a count of zero leaves the samples empty, which the pass then refuses with
  // its own message.
  if (wave->samples && wave->num_samples > 0) out.samples.assign(wave->samples, wave->samples + wave->num_samples);
  return out;
}

// Counts runs of characters between whitespace, so " a  b " gives 2 and a blank text gives 0.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// The recogniser of the speech library.
WhisperDecoderFactory library_whisper_decoder_factory() {
  return [](const WhisperModelPaths& paths, const std::string& provider,
            const std::optional<std::string>& language) -> Result<std::unique_ptr<WhisperDecoder>> {
    auto r = HX_TRY(create_whisper_recognizer(paths, provider, language));
    return std::unique_ptr<WhisperDecoder>(std::make_unique<LibraryDecoder>(std::move(r)));
  };
}

}  // namespace

Result<TranscriptionResult> run_whisper_pass(const std::string& prepared_path,
                                             const std::optional<std::string>& language,
                                             const WhisperPassOptions& options, const CancelFlag* cancel,
                                             const std::function<Status(TranscriptionProgress)>& progress) {
  auto dir = HX_TRY(options.model_dir ? options.model_dir() : models::whisper_model_dir());
  const auto clock = std::chrono::steady_clock::now();

  // The language the decoder is created with. While it is empty, the windows vote on one; a blank
  // request or exactly "auto" counts as no request.
  std::optional<std::string> locked;
  if (language) {
    const auto first = language->find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos && *language != "auto") locked = *language;
  }
  std::error_code ec;
  const bool audio_exists = std::filesystem::exists(prepared_path, ec) && !ec &&
                            !std::filesystem::is_directory(prepared_path, ec);
  // Missing models are reported ahead of a missing file, so when both are absent the caller hears
  // about the models.
  if (!models::whisper_model_files_present(dir)) return fail(TranscriptionError::not_installed().to_error());
  if (!audio_exists) return fail(TranscriptionError::invalid_audio("WAV file does not exist").to_error());
  // Starts out as a failure, so a supplied reader that returns none leaves this error standing.
  Result<WhisperWave> wave = fail(kUnreadableWave);
  if (!options.read_wave) {
    wave = library_read_wave(prepared_path);
  } else if (auto read = options.read_wave(prepared_path)) {
    wave = std::move(*read);
  }
  if (!wave) return fail(TranscriptionError::invalid_audio(wave.error().text).to_error());
  // A supplied reader has not been through the header checks above, so the rate is tested again.
  // The sign is tested before the cast, which would turn a negative rate into a huge one, and the
  // division below needs a rate other than zero.
  if (wave->sample_rate <= 0 || !plausible_sample_rate(static_cast<std::uint32_t>(wave->sample_rate)))
    return fail(TranscriptionError::invalid_audio(kInvalidRate).to_error());
  if (wave->samples.empty()) return fail(TranscriptionError::invalid_audio(kNoAudioSamplesText).to_error());
  const auto rate = wave->sample_rate;
  // Whole milliseconds, rounded down: 40,000 samples at 16,000 Hz give 2500, and 100 samples give
  // 6.
  const std::uint64_t duration_ms = wave->samples.size() * 1000ull / static_cast<std::uint64_t>(rate);

  WhisperModelPaths paths;
  // Each file name is paired with the field its resolved path goes into; the first one that cannot
  // be resolved ends the pass.
  for (auto [name, slot] : {std::pair{"encoder.int8.onnx", &paths.encoder},
                            std::pair{"decoder.int8.onnx", &paths.decoder}, std::pair{"tokens.txt", &paths.tokens}}) {
    auto p = models::model_file_path(dir, name);
    if (!p) {
      if (p.error().kind == models::ModelPathError::Kind::NotInstalled)
        return fail(TranscriptionError::not_installed().to_error());
      return fail(TranscriptionError::model_load(p.error().to_error()).to_error());
    }
    *slot = *p;
  }
  const WhisperDecoderFactory factory = options.create_decoder ? options.create_decoder
                                                               : library_whisper_decoder_factory();
  auto decoder = HX_TRY(factory(paths, "directml", locked));

  const auto windows = whisper_chunk_windows(wave->samples.size(), rate);
  const std::size_t n = windows.size();
  // Upper limit for word times, kept at 0.1 s or more even for a very short file.
  const double audio_seconds = std::max(static_cast<double>(duration_ms) / 1000.0, 0.1);
  // One entry for each window that reported a language, in window order: the code and its word
  // count, at least 1.
  std::vector<std::pair<std::string, std::size_t>> votes;
  std::vector<TranscriptWord> words;

  for (std::size_t i = 0; i < n; ++i) {
    const auto [start, end] = windows[i];
    if (cancel && cancel->is_cancelled()) return fail(TranscriptionError::cancelled().to_error());
    std::optional<OfflineRecognizerResult> result;
    // Exceptions stop here and become an error value; the window number in the text counts from 1.
    try {
      result = decoder->decode(rate, std::span<const float>(wave->samples).subspan(start, end - start));
    } catch (const std::exception&) {
      return fail("Panic during Whisper decode for chunk " + std::to_string(i + 1) + "/" + std::to_string(n) +
                  ": the recogniser aborted the decoding");
    }
    if (!result)
      return fail("Whisper model returned no result for chunk " + std::to_string(i + 1) + "/" + std::to_string(n));

    if (!locked) {
      if (auto code = detect_whisper_language(*result))
        votes.emplace_back(*code, std::max<std::size_t>(1, word_count(result->text)));
      // With several windows the first one alone never decides. If neither of the first two names
      // a language, the choice waits for the first window that does.
      if (!(i == 0 && n >= 2) && !votes.empty()) {
        const std::pair<std::string, std::size_t>* chosen = nullptr;
        // Two windows that disagree are settled by the later one: "en" and then "de" locks "de",
        // whatever their word counts.
        if (votes.size() >= 2 && votes.front().first != votes.back().first) {
          chosen = &votes.back();
        } else {
          // Only one language is left among the votes here, from a lone vote or from two that
          // agree.
          for (const auto& v : votes)
            if (!chosen || v.second >= chosen->second) chosen = &v;
        }
        locked = chosen->first;
        if (i + 1 < n) {
          // Asks for the provider already in use, so a pass that fell back to the CPU stays there.
          // If the new decoder cannot be created, the old one carries on; windows already decoded
          // are not decoded again.
          if (auto replaced = factory(paths, decoder->provider(), locked)) decoder = std::move(*replaced);
        }
      }
    }

    const double ws = static_cast<double>(start) / rate;
    const double we = static_cast<double>(end) / rate;
    auto window_words = whisper_words(*result, we - ws);
    for (auto& w : window_words) {
      // Moves window times onto the audio's time line and keeps them inside it. In a window
      // starting at 12 s of a 20 s file, a word from 7.5 to 8.4 becomes 19.5 to 20.0. The start
      // must be set first, because the end is held at or after the new start.
      w.start_time = std::min(audio_seconds, std::max(0.0, w.start_time + ws));
      w.end_time = std::min(audio_seconds, std::max(w.start_time, w.end_time + ws));
    }
    clean_transcript_words(window_words);
    merge_window_words(words, window_words, windows[i], rate, audio_seconds, i == 0);
    if (progress) {
      TranscriptionProgress p;
      p.phase = "inferencing";
      p.chunk_index = static_cast<std::uint32_t>(i);
      p.chunk_count = static_cast<std::uint32_t>(n);
      // Counts the window just finished: the second of four reports index 1 and ratio 0.5.
      p.ratio = static_cast<double>(i + 1) / static_cast<double>(std::max<std::size_t>(n, 1));
      p.provider = decoder->provider();
      if (auto sent = progress(std::move(p)); !sent)
        return fail(TranscriptionError::inference(sent.error()).to_error());
    }
  }
  sort_and_dedupe_words(words);
  // Cleaned again because words from different windows now stand side by side, which the clean-up
  // of a single window could not see.
  clean_transcript_words(words);
  TranscriptionResult out;
  // Segments and text are both built from the word list, so it is moved into the result only after
  // them.
  out.segments = group_segments(words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.text += ' ';
    out.text += words[i].text;
  }
  out.duration_ms = duration_ms;
  out.processing_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock).count());
  out.engine = "whisper_local";
  // Names the provider of the decoder in use at the end, which may be the replacement.
  out.provider = decoder->provider();
  out.words = std::move(words);
  return out;
}

}  // namespace hx::transcription
