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

}  // namespace hx::test
