/*
 * Transcribes one WAV file by reading it as mono chunks of 30 seconds, decoding them in order and
 * moving their word times to the position in the file. The header is checked before any decoding.
 * Words of all chunks are gathered first and grouped into segments at the end, so a segment can
 * run across a chunk border. An error, a cancellation or a refusing progress sink ends the run
 * without a partial result.
 */
#include "transcription/parakeet_provider.h"

#include <chrono>
#include <climits>

#include "core/log.h"
#include "transcription/parakeet_tokens.h"
#include "transcription/wav_pcm.h"

namespace hx::transcription {

TResult<TranscriptionResult> transcribe_parakeet_file(SpeechRecognizer& recognizer, const std::string& audio_path,
                                                      const CancelFlag& cancel, const ProgressSink& progress,
                                                      const CancelFlag* stop) {
  const auto started = std::chrono::steady_clock::now();
  auto reader = WavReader::open(audio_path);
  if (!reader) return tfail(TranscriptionError::invalid_audio("Failed to read audio: " + reader.error().text));
  const WavFormat layout = reader->format();
  // Has to come before the frame count below, which divides by the channels.
  if (layout.channels == 0) return tfail(TranscriptionError::invalid_audio(kNoChannelsText));
  if (!plausible_sample_rate(layout.sample_rate))
    return tfail(TranscriptionError::invalid_audio("Audio has an invalid sample rate"));
  if (reader->total_frames() == 0) return tfail(TranscriptionError::invalid_audio(kNoAudioSamplesText));

  // 64-bit throughout: rate × 30 overflows 32 bits for large header rates.
  const std::uint64_t rate = layout.sample_rate;
  // A frame is one sample per channel: 960000 stereo samples are 480000 frames, which at 16000 Hz
  // last 30000 ms.
  const std::uint64_t frames = reader->total_samples() / layout.channels;
  const std::uint64_t duration_ms = frames * 1000 / rate;
  const std::uint64_t chunk_frames = rate * kParakeetChunkSeconds;
  // Rounds up: at 16000 Hz a chunk has 480000 frames, so 480000 frames make 1 chunk and 480001
  // make 2.
  const std::uint64_t chunk_count =
      frames == 0 ? 1 : std::max<std::uint64_t>(1, (frames + chunk_frames - 1) / chunk_frames);

  std::vector<std::string> chunk_texts;
  std::vector<TranscriptWord> words;
  for (std::uint64_t i = 0;; ++i) {
    // A flag set during a decode takes effect after it, and the words gathered so far are dropped.
    if (cancel.is_cancelled() || (stop && stop->is_cancelled())) return tfail(TranscriptionError::cancelled());
    auto chunk = HX_TRY(read_wav_chunk_mono(*reader, chunk_frames));
    // The reader decides when the loop ends; chunk_count serves just the progress and the log.
    if (!chunk) break;
    const std::vector<float>& samples = *chunk;
    if (samples.size() > static_cast<std::size_t>(INT32_MAX))
      return tfail(TranscriptionError::invalid_audio("Audio chunk is too large for the recogniser"));
    auto result = recognizer.decode(static_cast<std::int32_t>(rate), samples);
    if (!result) return tfail(TranscriptionError::inference("Model returned no result"));
    bool blank = true;
    for (char c : result->text)
      if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) blank = false;
    // A blank text would add stray spaces to the joined text; the chunk's tokens are still turned
    // into words below.
    if (!blank) chunk_texts.push_back(result->text);
    // Word times count from the start of their chunk. The third chunk has i = 2, so a word at 1.5
    // s lands at 61.5 s.
    const double offset = static_cast<double>(i) * static_cast<double>(kParakeetChunkSeconds);
    // The model's own times come first; without usable ones they are estimated from the tokens.
    auto timed = words_from_timestamps(*result);
    auto chunk_words = tokens_to_words(timed ? *timed : estimate_word_times(result->tokens));
    for (auto& w : chunk_words) {
      w.start_time += offset;
      w.end_time += offset;
      words.push_back(std::move(w));
    }
    // The index counts from 0 but the fraction counts finished chunks: after the first of 4 it is
    // 0.25.
    TranscriptionProgress report{"inferencing", i, chunk_count,
                                 static_cast<double>(i + 1) / static_cast<double>(chunk_count), recognizer.provider()};
    if (progress) { HX_TRY_STATUS(progress(std::move(report))); }
  }

  TranscriptionResult out;
  out.segments = group_segments(words);
  const auto& texts = chunk_texts;
  // The texts of the chunks are preferred; the words are joined only when every chunk's text was
  // blank.
  if (!texts.empty()) {
    for (std::size_t k = 0; k < texts.size(); ++k) out.text += (k ? " " : "") + texts[k];
  } else {
    for (std::size_t k = 0; k < words.size(); ++k) out.text += (k ? " " : "") + words[k].text;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  out.processing_time_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  // The factor is processing time over audio time: 1500 ms for 30000 ms gives 0.050. The lower
  // bound of 1 avoids dividing by zero for audio shorter than a millisecond.
  log::info("app_lib::transcription::parakeet_provider",
            "Parakeet: provider={} audio_seconds={:.2f} chunks={} processing_ms={} real_time_factor={:.3f}",
            recognizer.provider(), static_cast<double>(duration_ms) / 1000.0, chunk_count, out.processing_time_ms,
            static_cast<double>(out.processing_time_ms) / static_cast<double>(std::max<std::uint64_t>(duration_ms, 1)));
  out.duration_ms = duration_ms;
  out.engine = "parakeet_local";
  out.provider = recognizer.provider();
  // Moved last, because the segments and the fallback text above still read the words.
  out.words = std::move(words);
  return out;
}

}  // namespace hx::transcription
