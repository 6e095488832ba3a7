/*
 * Loads the sherpa-onnx C library at run time and wraps its offline speech recognition in C++
 * calls. The first use of `api()` finds the library, binds its functions into one table and checks
 * the version; that outcome, good or bad, is kept for the life of the process. Each wrapper asks
 * for the table first and returns an empty result when there is none. A recognizer is created from
 * a C++ configuration that `fill_c_config` translates, passed to `decode_buffer` for each piece of
 * audio, and finally handed to `destroy_offline_recognizer`.
 */
#include "sherpa_onnx.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace hx::sherpa {
namespace {

constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";

// The outcome of the one load attempt. `api` may be partly filled when `ok` is false, so it must
// not be used without checking `ok`; `error` then holds the reason.
struct Loaded {
  Api api{};
  bool ok = false;
  std::string error;
};

// Resolves the running program through Linux's /proc. On failure it returns an empty path, which
// `load` takes as no candidate.
std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// The function type is deduced from the slot, so the cast follows the declaration in `Api`. Only
// the first missing name is kept in `error`, which lets `load` bind the whole list and check once
// at the end.
template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot && error.empty()) error = std::string("missing function ") + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded out;
  std::vector<std::filesystem::path> candidates;
  // The program's own folder comes first, so a library placed beside the executable wins over the
  // one in the build's prebuilt folder.
  if (auto dir = program_folder(); !dir.empty()) candidates.push_back(dir / kLibraryName);
#ifdef HALVEX_PREBUILT_LIB_DIR
  candidates.push_back(std::filesystem::path(HALVEX_PREBUILT_LIB_DIR) / kLibraryName);
#endif
  void* handle = nullptr;
  std::string last;
  for (const auto& path : candidates) {
    std::error_code ec;
    // A candidate that does not exist leaves `last` empty, so the final message can tell a library
    // that was not found from one that failed to load.
    if (!std::filesystem::exists(path, ec)) continue;
    // RTLD_NOW makes unresolved functions fail here rather than at the first call, and RTLD_LOCAL
    // keeps the library's symbols from being used to resolve libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    // `dlerror` clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    last = why ? why : path.string();
  }
  if (!handle) {
    out.error = last.empty() ? std::string(kLibraryName) + " was not found" : last;
    return out;
  }
  std::string error;
  // The handle is never closed, so the library stays loaded and the pointers stored here remain
  // valid until the process ends.
  Api& a = out.api;
  bind(handle, "SherpaOnnxCreateOfflineRecognizer", a.create_offline_recognizer, error);
  bind(handle, "SherpaOnnxDestroyOfflineRecognizer", a.destroy_offline_recognizer, error);
  bind(handle, "SherpaOnnxCreateOfflineStream", a.create_offline_stream, error);
  bind(handle, "SherpaOnnxDestroyOfflineStream", a.destroy_offline_stream, error);
  bind(handle, "SherpaOnnxAcceptWaveformOffline", a.accept_waveform_offline, error);
  bind(handle, "SherpaOnnxDecodeOfflineStream", a.decode_offline_stream, error);
  bind(handle, "SherpaOnnxGetOfflineStreamResultAsJson", a.get_offline_stream_result_as_json, error);
  bind(handle, "SherpaOnnxDestroyOfflineStreamResultJson", a.destroy_offline_stream_result_json, error);
  bind(handle, "SherpaOnnxReadWave", a.read_wave, error);
  bind(handle, "SherpaOnnxFreeWave", a.free_wave, error);
  bind(handle, "SherpaOnnxGetVersionStr", a.get_version_str, error);
  // Must come before the version check, which calls through one of the pointers just bound.
  if (!error.empty()) {
    out.error = std::string(kLibraryName) + ": " + error;
    return out;
  }
  // The structures above are declared for exactly this version.
  const std::string_view version = a.get_version_str();
  // Only an exact match is accepted, because a different structure layout would make the library
  // read the configuration fields at wrong offsets.
  if (version != "1.13.8") {
    out.error = std::string(kLibraryName) + " is version " + std::string(version) + ", expected 1.13.8";
    return out;
  }
  out.ok = true;
  return out;
}

// The static is initialised once, even when several threads arrive together. A failed load is
// remembered too, so a library installed later is noticed only after a restart.
const Loaded& loaded() {
  static const Loaded instance = load();
  return instance;
}

// A NUL-terminated copy kept alive in `keep`, or null for an absent text.
// False when the text holds a NUL byte.
bool to_c_string(const Text& text, CStrings& keep, const char*& out) {
  if (!text) {
    out = nullptr;
    return true;
  }
  // C code would stop reading at the NUL and see a shortened text, so such a text is refused.
  if (text->find('\0') != std::string::npos) return false;
  // Each string has its own heap allocation because `items` may move its elements as it grows. A
  // short text can live inside the string object itself, and moving that object would invalidate
  // the pointer handed out.
  keep.items.push_back(std::make_unique<std::string>(*text));
  out = keep.items.back()->c_str();
  return true;
}

std::int32_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

const Api* api() { return loaded().ok ? &loaded().api : nullptr; }
std::string api_error() { return loaded().ok ? std::string() : loaded().error; }

// Translates the configuration field by field and returns false if a text holds a NUL byte. The
// pointers in `o` refer to strings owned by `keep`, so `keep` must outlive every use of `o`.
bool fill_c_config(const OfflineRecognizerConfig& r, c::OfflineRecognizerConfig& o, CStrings& keep) {
  // Clears whatever the caller had in `o`, so a field not set below is zero or null.
  o = c::OfflineRecognizerConfig{};
  bool ok = true;
  // The conversion stands before `&& ok`, so it still runs after an earlier failure, and one bad
  // text keeps `ok` false to the end.
  auto s = [&](const Text& t, const char*& slot) { ok = to_c_string(t, keep, slot) && ok; };

  o.feat_config.sample_rate = r.feat.sample_rate;
  o.feat_config.feature_dim = r.feat.feature_dim;

  const auto& m = r.model;
  auto& om = o.model_config;
  s(m.transducer.encoder, om.transducer.encoder);
  s(m.transducer.decoder, om.transducer.decoder);
  s(m.transducer.joiner, om.transducer.joiner);
  s(m.paraformer.model, om.paraformer.model);
  s(m.nemo_ctc.model, om.nemo_ctc.model);
  s(m.whisper.encoder, om.whisper.encoder);
  s(m.whisper.decoder, om.whisper.decoder);
  s(m.whisper.language, om.whisper.language);
  s(m.whisper.task, om.whisper.task);
  om.whisper.tail_paddings = m.whisper.tail_paddings;
  om.whisper.enable_token_timestamps = flag(m.whisper.enable_token_timestamps);
  om.whisper.enable_segment_timestamps = flag(m.whisper.enable_segment_timestamps);
  s(m.tdnn.model, om.tdnn.model);
  s(m.tokens, om.tokens);
  om.num_threads = m.num_threads;
  om.debug = flag(m.debug);
  s(m.provider, om.provider);
  s(m.model_type, om.model_type);
  s(m.modeling_unit, om.modeling_unit);
  s(m.bpe_vocab, om.bpe_vocab);
  s(m.telespeech_ctc, om.telespeech_ctc);
  s(m.sense_voice.model, om.sense_voice.model);
  s(m.sense_voice.language, om.sense_voice.language);
  om.sense_voice.use_itn = flag(m.sense_voice.use_itn);
  s(m.moonshine.preprocessor, om.moonshine.preprocessor);
  s(m.moonshine.encoder, om.moonshine.encoder);
  s(m.moonshine.uncached_decoder, om.moonshine.uncached_decoder);
  s(m.moonshine.cached_decoder, om.moonshine.cached_decoder);
  s(m.moonshine.merged_decoder, om.moonshine.merged_decoder);
  s(m.fire_red_asr.encoder, om.fire_red_asr.encoder);
  s(m.fire_red_asr.decoder, om.fire_red_asr.decoder);
  s(m.dolphin.model, om.dolphin.model);
  s(m.zipformer_ctc.model, om.zipformer_ctc.model);
  s(m.canary.encoder, om.canary.encoder);
  s(m.canary.decoder, om.canary.decoder);
  s(m.canary.src_lang, om.canary.src_lang);
  s(m.canary.tgt_lang, om.canary.tgt_lang);
  om.canary.use_pnc = flag(m.canary.use_pnc);
  s(m.wenet_ctc.model, om.wenet_ctc.model);
  s(m.omnilingual.model, om.omnilingual.model);
  s(m.medasr.model, om.medasr.model);
  const auto& fn = m.funasr_nano;
  s(fn.encoder_adaptor, om.funasr_nano.encoder_adaptor);
  s(fn.llm, om.funasr_nano.llm);
  s(fn.embedding, om.funasr_nano.embedding);
  s(fn.tokenizer, om.funasr_nano.tokenizer);
  s(fn.system_prompt, om.funasr_nano.system_prompt);
  s(fn.user_prompt, om.funasr_nano.user_prompt);
  om.funasr_nano.max_new_tokens = fn.max_new_tokens;
  om.funasr_nano.temperature = fn.temperature;
  om.funasr_nano.top_p = fn.top_p;
  om.funasr_nano.seed = fn.seed;
  s(fn.language, om.funasr_nano.language);
  om.funasr_nano.itn = flag(fn.itn);
  s(fn.hotwords, om.funasr_nano.hotwords);
  s(m.fire_red_asr_ctc.model, om.fire_red_asr_ctc.model);
  const auto& q = m.qwen3_asr;
  s(q.conv_frontend, om.qwen3_asr.conv_frontend);
  s(q.encoder, om.qwen3_asr.encoder);
  s(q.decoder, om.qwen3_asr.decoder);
  s(q.tokenizer, om.qwen3_asr.tokenizer);
  om.qwen3_asr.max_total_len = q.max_total_len;
  om.qwen3_asr.max_new_tokens = q.max_new_tokens;
  om.qwen3_asr.temperature = q.temperature;
  om.qwen3_asr.top_p = q.top_p;
  om.qwen3_asr.seed = q.seed;
  s(q.hotwords, om.qwen3_asr.hotwords);
  s(m.cohere_transcribe.encoder, om.cohere_transcribe.encoder);
  s(m.cohere_transcribe.decoder, om.cohere_transcribe.decoder);
  s(m.cohere_transcribe.language, om.cohere_transcribe.language);
  om.cohere_transcribe.use_punct = flag(m.cohere_transcribe.use_punct);
  om.cohere_transcribe.use_itn = flag(m.cohere_transcribe.use_itn);

  s(r.lm.model, o.lm_config.model);
  o.lm_config.scale = r.lm.scale;
  s(r.decoding_method, o.decoding_method);
  o.max_active_paths = r.max_active_paths;
  s(r.hotwords_file, o.hotwords_file);
  o.hotwords_score = r.hotwords_score;
  s(r.rule_fsts, o.rule_fsts);
  s(r.rule_fars, o.rule_fars);
  o.blank_penalty = r.blank_penalty;
  // Always null; of the `hr` settings only the lexicon and the rule FSTs are passed on.
  o.hr.dict_dir = nullptr;
  s(r.hr.lexicon, o.hr.lexicon);
  s(r.hr.rule_fsts, o.hr.rule_fsts);
  return ok;
}

// Returns null when the library is unavailable, a text holds a NUL byte, or the library refuses
// the configuration. A non-null result belongs to the caller, who releases it with
// `destroy_offline_recognizer`.
const c::OfflineRecognizer* create_offline_recognizer(const OfflineRecognizerConfig& config) {
  const Api* a = api();
  if (!a) return nullptr;
  // Once the block below ends, the text pointers in here dangle, so it must not be read after
  // that.
  c::OfflineRecognizerConfig raw{};
  const c::OfflineRecognizer* recognizer = nullptr;
  {
    CStrings keep;  // lives exactly until the call returns; the library keeps no pointer
    if (!fill_c_config(config, raw, keep)) return nullptr;
    // The library is C++ inside: a model it cannot parse raises an exception
    // through the C interface. That is a configuration it refuses.
    try {
      recognizer = a->create_offline_recognizer(&raw);
    } catch (...) {
      recognizer = nullptr;
    }
  }
  return recognizer;
}

// A null recognizer is ignored, so the result of a failed creation can be passed in.
void destroy_offline_recognizer(const c::OfflineRecognizer* recognizer) {
  if (const Api* a = api(); a && recognizer) a->destroy_offline_recognizer(recognizer);
}

// Decodes one complete buffer and returns the library's result as JSON text. Each call uses a
// stream of its own, so no audio carries over between calls. The length check is needed because
// the C function takes the sample count as a 32-bit signed integer.
std::optional<std::string> decode_buffer(const c::OfflineRecognizer* recognizer, std::int32_t sample_rate,
                                         std::span<const float> samples) {
  const Api* a = api();
  if (!a || !recognizer || samples.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const c::OfflineStream* stream = nullptr;
  std::optional<std::string> json;
  // An exception out of the library counts as no result; the stream is
  // released whatever happened.
  try {
    stream = a->create_offline_stream(recognizer);
    if (!stream) return std::nullopt;
    // All the audio goes in before the decode call, and the result is read only after it.
    a->accept_waveform_offline(stream, sample_rate, samples.data(), static_cast<std::int32_t>(samples.size()));
    a->decode_offline_stream(recognizer, stream);
    if (const char* text = a->get_offline_stream_result_as_json(stream)) {
      // Copied first, because the next call gives the text back to the library.
      json.emplace(text);
      a->destroy_offline_stream_result_json(text);
    }
  } catch (...) {
    // An exception after the copy, for example while the text is being released, also discards the
    // result.
    json.reset();
  }
  if (stream) a->destroy_offline_stream(stream);
  return json;
}

// Gives the wave back to the library that allocated it, since it must not be freed with `delete`.
void WaveDeleter::operator()(const c::Wave* wave) const {
  if (const Api* a = api(); a && wave) a->free_wave(wave);
}

// Returns an empty pointer when the library is unavailable, the path holds a NUL byte or the
// library throws. Otherwise the returned pointer owns the wave and frees it through `WaveDeleter`.
WavePtr read_wave(const std::string& path) {
  const Api* a = api();
  if (!a || path.find('\0') != std::string::npos) return WavePtr();
  const std::string copy = path;
  try {
    return WavePtr(a->read_wave(copy.c_str()));
  } catch (...) {
    return WavePtr();
  }
}

}  // namespace hx::sherpa
