#pragma once
// The program's binding to the speech-recognition library: a configuration
// record that mirrors the library's offline recogniser configuration, the
// creation of a recogniser from it, the one decoding sequence every caller
// uses, the result JSON of a decoded stream and the library's WAV reader.
//
// The library is opened once, on first use, with dlopen: first beside the
// running program, then in the build's prebuilt library folder. No state is
// kept beyond that handle and no locks are taken by the calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sherpa_onnx_c.h"

namespace hx::sherpa {

using Text = std::optional<std::string>;

// One member for every member of the library's configuration structure,
// grouped as the library groups them. Texts absent reach the library as null.
struct OfflineRecognizerConfig {
  struct Feature {
    std::int32_t sample_rate = 16000;
    std::int32_t feature_dim = 80;
  } feat;

  struct Transducer {
    Text encoder, decoder, joiner;
  };
  struct SingleModel {
    Text model;
  };
  struct Whisper {
    Text encoder, decoder, language, task;
    std::int32_t tail_paddings = 0;
    bool enable_token_timestamps = false;
    bool enable_segment_timestamps = false;
  };
  struct SenseVoice {
    Text model, language;
    bool use_itn = false;
  };
  struct Moonshine {
    Text preprocessor, encoder, uncached_decoder, cached_decoder, merged_decoder;
  };
  struct EncoderDecoder {
    Text encoder, decoder;
  };
  struct Canary {
    Text encoder, decoder, src_lang, tgt_lang;
    bool use_pnc = false;
  };
  struct FunAsrNano {
    Text encoder_adaptor, llm, embedding, tokenizer, system_prompt, user_prompt;
    std::int32_t max_new_tokens = 0;
    float temperature = 0.0f;
    float top_p = 0.0f;
    std::int32_t seed = 0;
    Text language;
    bool itn = false;
    Text hotwords;
  };
  struct Qwen3Asr {
    Text conv_frontend, encoder, decoder, tokenizer;
    std::int32_t max_total_len = 0;
    std::int32_t max_new_tokens = 0;
    float temperature = 0.0f;
    float top_p = 0.0f;
    std::int32_t seed = 0;
    Text hotwords;
  };
  struct CohereTranscribe {
    Text encoder, decoder, language;
    bool use_punct = false;
    bool use_itn = false;
  };
  struct Model {
    Transducer transducer;
    SingleModel paraformer;
    SingleModel nemo_ctc;
    Whisper whisper;
    SingleModel tdnn;
    Text tokens;
    std::int32_t num_threads = 0;
    bool debug = false;
    Text provider, model_type, modeling_unit, bpe_vocab, telespeech_ctc;
    SenseVoice sense_voice;
    Moonshine moonshine;
    EncoderDecoder fire_red_asr;
    SingleModel dolphin;
    SingleModel zipformer_ctc;
    Canary canary;
    SingleModel wenet_ctc;
    SingleModel omnilingual;
    SingleModel medasr;
    FunAsrNano funasr_nano;
    SingleModel fire_red_asr_ctc;
    Qwen3Asr qwen3_asr;
    CohereTranscribe cohere_transcribe;
  } model;

  struct Lm {
    Text model;
    float scale = 1.0f;
  } lm;

  Text decoding_method;
  std::int32_t max_active_paths = 4;
  Text hotwords_file;
  float hotwords_score = 0.0f;
  Text rule_fsts;
  Text rule_fars;
  float blank_penalty = 0.0f;

  // Homophone replacer (its dictionary folder member is unused and passed as null).
  struct HomophoneReplacer {
    Text lexicon, rule_fsts;
  } hr;
};

// The library's entry points, or null with the loader's text when the
// library cannot be opened.
struct Api {
  c::CreateOfflineRecognizerFn create_offline_recognizer;
  c::DestroyOfflineRecognizerFn destroy_offline_recognizer;
  c::CreateOfflineStreamFn create_offline_stream;
  c::DestroyOfflineStreamFn destroy_offline_stream;
  c::AcceptWaveformOfflineFn accept_waveform_offline;
  c::DecodeOfflineStreamFn decode_offline_stream;
  c::GetOfflineStreamResultAsJsonFn get_offline_stream_result_as_json;
  c::DestroyOfflineStreamResultJsonFn destroy_offline_stream_result_json;
  c::ReadWaveFn read_wave;
  c::FreeWaveFn free_wave;
  c::GetVersionStrFn get_version_str;
};
const Api* api();
// Why the library could not be opened; empty once it is open.
std::string api_error();

// Fills the library's structure from the record; the pointers refer into
// `keep_alive`, which must outlive every use of the structure. False when a
// text holds a NUL character and so cannot be passed.
struct CStrings;
bool fill_c_config(const OfflineRecognizerConfig& config, c::OfflineRecognizerConfig& out, CStrings& keep_alive);
struct CStrings {
  std::vector<std::unique_ptr<std::string>> items;
};

// The recogniser, or null when the library refuses the configuration (or is
// not available, or a text cannot be passed). The caller releases it with
// destroy_offline_recognizer.
const c::OfflineRecognizer* create_offline_recognizer(const OfflineRecognizerConfig& config);
void destroy_offline_recognizer(const c::OfflineRecognizer* recognizer);

// Decodes one buffer: create a stream, give it the samples, decode, read the
// result JSON, release the stream (always). The JSON bytes as the library
// wrote them, or none when it gave no text. The sample count must fit the
// library's 32-bit count.
std::optional<std::string> decode_buffer(const c::OfflineRecognizer* recognizer, std::int32_t sample_rate,
                                         std::span<const float> samples);

// The library's reading of a WAV file, freed on release.
struct WaveDeleter {
  void operator()(const c::Wave* wave) const;
};
using WavePtr = std::unique_ptr<const c::Wave, WaveDeleter>;
// None when the library cannot read the file or the path holds a NUL.
WavePtr read_wave(const std::string& path);

}  // namespace hx::sherpa
