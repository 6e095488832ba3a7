#pragma once
// Writing WAV files for tests and benchmarks: integer PCM of 8 to 32 bits or
// 32-bit float, any channel count, plain or extensible header, with the
// sample rate written as given (also values no real file would hold).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hx::test {

struct WavLayout {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  bool is_float = false;
  bool extensible = false;
};

namespace wav_detail {
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
}  // namespace wav_detail

// The header of a file whose data chunk holds `data_bytes` bytes.
inline std::string wav_header(const WavLayout& l, std::uint32_t data_bytes) {
  using namespace wav_detail;
  const std::uint32_t bytes = (l.bits + 7u) / 8u;
  std::string fmt;
  put16(fmt, l.extensible ? 0xFFFE : (l.is_float ? 3 : 1));
  put16(fmt, l.channels);
  put32(fmt, l.sample_rate);
  put32(fmt, l.sample_rate * l.channels * bytes);
  put16(fmt, l.channels * bytes);
  put16(fmt, l.bits);
  if (l.extensible) {
    put16(fmt, 22);
    put16(fmt, l.bits);
    put32(fmt, 0);
    put16(fmt, l.is_float ? 3 : 1);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data_bytes));
  out += "WAVE";
  out += "fmt ";
  put32(out, static_cast<std::uint32_t>(fmt.size()));
  out += fmt;
  out += "LIST";  // a chunk the readers must skip
  put32(out, 4);
  out += "INFO";
  out += "data";
  put32(out, data_bytes);
  return out;
}

// Integer samples (already in the sample's range; 8-bit ones signed, written
// offset by 128 as WAV stores them).
inline void write_wav_int(const std::filesystem::path& path, const WavLayout& l,
                          const std::vector<std::int32_t>& samples) {
  const std::uint32_t bytes = (l.bits + 7u) / 8u;
  std::string data;
  data.reserve(samples.size() * bytes);
  for (std::int32_t s : samples) {
    std::uint32_t v = l.bits == 8 ? static_cast<std::uint32_t>(s + 128) : static_cast<std::uint32_t>(s);
    for (std::uint32_t b = 0; b < bytes; ++b) data += static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  std::ofstream(path, std::ios::binary) << wav_header(l, static_cast<std::uint32_t>(data.size())) << data;
}

inline void write_wav_float(const std::filesystem::path& path, WavLayout l, const std::vector<float>& samples) {
  l.bits = 32;
  l.is_float = true;
  std::string data(samples.size() * 4, '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  std::ofstream(path, std::ios::binary) << wav_header(l, static_cast<std::uint32_t>(data.size())) << data;
}

// `seconds` of 16-bit mono silence at `rate`.
inline void write_silence(const std::filesystem::path& path, double seconds, std::uint32_t rate = 16000) {
  write_wav_int(path, {.channels = 1, .sample_rate = rate},
                std::vector<std::int32_t>(static_cast<std::size_t>(seconds * rate), 0));
}

// A file that two readers read differently: two fmt chunks (16-bit PCM
// mono at 16 kHz, then 64-bit float), and a data chunk declaring `declared`
// bytes that holds only `held`.
inline void write_two_format_wav(const std::filesystem::path& path, std::uint32_t declared = 0x7FFFFFF0u,
                                 std::size_t held = 16 * 1024) {
  using namespace wav_detail;
  auto fmt_chunk = [](std::uint32_t tag, std::uint32_t bits) {
    std::string f = "fmt ";
    put32(f, 16);
    put16(f, tag);
    put16(f, 1);
    put32(f, 16000);
    put32(f, 16000 * bits / 8);
    put16(f, bits / 8);
    put16(f, bits);
    return f;
  };
  std::string out = "RIFF";
  put32(out, declared);
  out += "WAVE" + fmt_chunk(1, 16) + fmt_chunk(3, 64) + "data";
  put32(out, declared);
  out += std::string(held, '\x01');
  std::ofstream(path, std::ios::binary) << out;
}

// The headers no recording carries, each file 64 KiB of 16-bit samples (or
// none): what every speech path must refuse with its sentence before it
// sizes anything by them.
struct HostileWav {
  const char* what;
  WavLayout layout;
  std::size_t samples;
  bool rate_refused;  // refused for its rate; otherwise for having no complete frame
};
inline std::vector<HostileWav> hostile_wavs() {
  return {
      {"an empty data chunk", {.channels = 2, .sample_rate = 44100}, 0, false},
      {"65,535 channels", {.channels = 65535, .sample_rate = 16000}, 32768, false},
      {"1 Hz", {.channels = 2, .sample_rate = 1}, 32768, true},
      {"3 Hz", {.channels = 2, .sample_rate = 3}, 32768, true},
      {"7 Hz", {.channels = 1, .sample_rate = 7}, 32768, true},
      {"999 Hz", {.channels = 1, .sample_rate = 999}, 32768, true},
      {"768,001 Hz", {.channels = 1, .sample_rate = 768001}, 32768, true},
      {"2,147,483,647 Hz", {.channels = 2, .sample_rate = 2147483647u}, 32768, true},
  };
}
inline void write_hostile_wav(const std::filesystem::path& path, const HostileWav& w) {
  write_wav_int(path, w.layout, std::vector<std::int32_t>(w.samples, 1000));
}

}  // namespace hx::test
