/*
 * Describes, byte for byte, the configuration block handed to the recogniser constructor and the
 * signatures of the functions looked up at run time. The block is one flat object: small
 * structures for the model families sit by value inside OfflineModelConfig, which sits by value
 * inside OfflineRecognizerConfig, so a size change in a small one moves everything behind it.
 * Texts are plain pointers that own nothing, and switches are 32-bit integers. Control runs
 * through the function types: a configuration gives a recogniser, a recogniser gives a stream, and
 * the stream takes samples, is decoded and then yields its result as JSON. Objects the library
 * hands out have matching destroy or free functions.
 */
#pragma once
// Our declarations of the speech-recognition library's C structures and
// functions, for exactly the build shipped beside the program
// (libsherpa-onnx-c-api.so, version 1.13.8). The library is opened at run time
// with dlopen; nothing here is linked against it.
//
// The structures must match the library's member for member: every size and
// offset below is pinned with a static_assert, so a layout change shows up
// at compile time instead of as a misread configuration.

#include <cstddef>
#include <cstdint>

namespace hx::sherpa::c {

extern "C" {

// Two 32-bit members fill exactly 8 bytes, so the pointers of the model configuration can follow
// at offset 8 without padding. A third such member would make this 12 bytes and push the model
// configuration to 16.
struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

// Three pointers take 24 bytes in whatever order they stand, so the size check cannot tell them
// apart; keep their order by hand.
struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// A structure holding one pointer has the size and alignment of that pointer, 8 bytes. The
// one-model families stay separate types so that each slot in OfflineModelConfig is named by its
// own type.
struct OfflineParaformerModelConfig {
  const char* model;
};

struct OfflineNemoEncDecCtcModelConfig {
  const char* model;
};

// The members end at byte 44: four pointers make 32 and three integers 12. Pointer alignment
// rounds the size up to 48, and the tail is part of what the enclosing structure counts.
struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

struct OfflineTdnnModelConfig {
  const char* model;
};

struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  // The switch is a full 32-bit integer here but a bool in the C++ record, so the value is
  // converted member by member; the record cannot be copied over as raw bytes.
  std::int32_t use_itn;
};

struct OfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct OfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct OfflineDolphinModelConfig {
  const char* model;
};

struct OfflineZipformerCtcModelConfig {
  const char* model;
};

struct OfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};

struct OfflineWenetCtcModelConfig {
  const char* model;
};

struct OfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct OfflineMedAsrCtcModelConfig {
  const char* model;
};

// Numbers and texts are mixed, so the order matters for padding. Six pointers end at 48, four
// 4-byte values fill 48 to 64, and language starts there. The lone itn at 72 leaves four unused
// bytes before hotwords at 80.
struct OfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};

struct OfflineFireRedAsrCtcModelConfig {
  const char* model;
};

// Five 4-byte values follow the four pointers, an odd count: seed occupies 48 to 52, and four
// bytes of padding bring hotwords to 56.
struct OfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};

struct OfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_punct;
  std::int32_t use_itn;
};

// Every family has its slot here whether it is used or not, so the size is fixed at 504 bytes. A
// new slot anywhere but the end shifts all later ones, and even one at the end moves the language
// model settings in the outer structure.
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OfflineParaformerModelConfig paraformer;
  OfflineNemoEncDecCtcModelConfig nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OfflineTdnnModelConfig tdnn;
  const char* tokens;
  // These two integers share one 8-byte unit, at 104 and 108, which keeps provider at 112 with no
  // gap.
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineFireRedAsrModelConfig fire_red_asr;
  OfflineDolphinModelConfig dolphin;
  OfflineZipformerCtcModelConfig zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OfflineWenetCtcModelConfig wenet_ctc;
  OfflineOmnilingualAsrCtcModelConfig omnilingual;
  OfflineMedAsrCtcModelConfig medasr;
  OfflineFunAsrNanoModelConfig funasr_nano;
  OfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  OfflineQwen3AsrModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct OfflineLmConfig {
  const char* model;
  float scale;
};

struct HomophoneReplacerConfig {
  // The slot has to stay although it carries nothing: without it lexicon would move from offset 8
  // to 0 and be read as the folder.
  const char* dict_dir;  // unused by the library; always null
  const char* lexicon;
  const char* rule_fsts;
};

// Single 4-byte members between pointers each cost 8 bytes. For example, max_active_paths ends at
// 540, yet hotwords_file starts at 544.
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLmConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// Comes from ReadWaveFn and goes back through FreeWaveFn, so samples must not be read after that
// call. num_samples is the length of that array.
struct Wave {
  const float* samples;
  std::int32_t sample_rate;
  std::int32_t num_samples;
};

// Opaque handles.
struct OfflineRecognizer;
// Declared without a body, so callers can only hold pointers to it and cannot create, copy or
// delete one themselves.
struct OfflineStream;

using CreateOfflineRecognizerFn = const OfflineRecognizer* (*)(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void (*)(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream* (*)(const OfflineRecognizer*);
using DestroyOfflineStreamFn = void (*)(const OfflineStream*);
using AcceptWaveformOfflineFn = void (*)(const OfflineStream*, std::int32_t sample_rate, const float* samples,
                                         std::int32_t n);
using DecodeOfflineStreamFn = void (*)(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultAsJsonFn = const char* (*)(const OfflineStream*);
using DestroyOfflineStreamResultJsonFn = void (*)(const char*);
using ReadWaveFn = const Wave* (*)(const char* filename);
using FreeWaveFn = void (*)(const Wave*);
using GetVersionStrFn = const char* (*)();

}  // extern "C"

// Layout of the pinned version (x86-64 and every other LP64 target).
static_assert(sizeof(void*) == 8, "the pinned layout is the LP64 one");

// Sizes include tail padding, and the offsets are checked mainly where 4-byte members meet
// pointers, as a wrong width there can be hidden by padding.
static_assert(sizeof(FeatureConfig) == 8);
static_assert(sizeof(OfflineTransducerModelConfig) == 24);
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
static_assert(offsetof(OfflineWhisperModelConfig, tail_paddings) == 32);
static_assert(offsetof(OfflineWhisperModelConfig, enable_token_timestamps) == 36);
static_assert(offsetof(OfflineWhisperModelConfig, enable_segment_timestamps) == 40);
static_assert(sizeof(OfflineSenseVoiceModelConfig) == 24);
static_assert(sizeof(OfflineMoonshineModelConfig) == 40);
static_assert(sizeof(OfflineFireRedAsrModelConfig) == 16);
static_assert(sizeof(OfflineCanaryModelConfig) == 40);
static_assert(sizeof(OfflineFunAsrNanoModelConfig) == 88);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, max_new_tokens) == 48);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, language) == 64);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, itn) == 72);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, hotwords) == 80);
static_assert(sizeof(OfflineQwen3AsrModelConfig) == 64);
static_assert(offsetof(OfflineQwen3AsrModelConfig, max_total_len) == 32);
static_assert(offsetof(OfflineQwen3AsrModelConfig, seed) == 48);
static_assert(offsetof(OfflineQwen3AsrModelConfig, hotwords) == 56);
static_assert(sizeof(OfflineCohereTranscribeModelConfig) == 32);
static_assert(offsetof(OfflineCohereTranscribeModelConfig, use_punct) == 24);

// Each offset is the previous one plus the size of the previous member: whisper at 40 plus 48
// gives tdnn at 88. After a change, the first failing line shows where the layout begins to
// differ.
static_assert(offsetof(OfflineModelConfig, transducer) == 0);
static_assert(offsetof(OfflineModelConfig, paraformer) == 24);
static_assert(offsetof(OfflineModelConfig, nemo_ctc) == 32);
static_assert(offsetof(OfflineModelConfig, whisper) == 40);
static_assert(offsetof(OfflineModelConfig, tdnn) == 88);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, debug) == 108);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
static_assert(offsetof(OfflineModelConfig, modeling_unit) == 128);
static_assert(offsetof(OfflineModelConfig, bpe_vocab) == 136);
static_assert(offsetof(OfflineModelConfig, telespeech_ctc) == 144);
static_assert(offsetof(OfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(OfflineModelConfig, moonshine) == 176);
static_assert(offsetof(OfflineModelConfig, fire_red_asr) == 216);
static_assert(offsetof(OfflineModelConfig, dolphin) == 232);
static_assert(offsetof(OfflineModelConfig, zipformer_ctc) == 240);
static_assert(offsetof(OfflineModelConfig, canary) == 248);
static_assert(offsetof(OfflineModelConfig, wenet_ctc) == 288);
static_assert(offsetof(OfflineModelConfig, omnilingual) == 296);
static_assert(offsetof(OfflineModelConfig, medasr) == 304);
static_assert(offsetof(OfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(OfflineModelConfig, fire_red_asr_ctc) == 400);
static_assert(offsetof(OfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(OfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(OfflineModelConfig) == 504);

static_assert(sizeof(OfflineLmConfig) == 16);
static_assert(sizeof(HomophoneReplacerConfig) == 24);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
// Follows from the two members before it: 8 bytes of features and 504 of models make 512.
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(OfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(OfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(OfflineRecognizerConfig) == 608);

// One pointer and two integers fill 16 bytes with no padding.
static_assert(sizeof(Wave) == 16);
static_assert(offsetof(Wave, sample_rate) == 8);
static_assert(offsetof(Wave, num_samples) == 12);

}  // namespace hx::sherpa::c
