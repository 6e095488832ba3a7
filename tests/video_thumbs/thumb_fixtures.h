#pragma once
// Small media files made with the ffmpeg tool, shared by the thumbnail tests,
// and helpers to look inside JPEG files.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace hx::test {

// Makes `out` with the ffmpeg tool from the given arguments (inputs and
// codec options); fails the test when the tool fails.
inline void make_media(const std::filesystem::path& out, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  const auto r = run_command(argv);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// An H.264 test picture of w × h at `rate` frames per second, `seconds` long.
inline void make_test_video(const std::filesystem::path& out, int w, int h, double seconds, int rate = 10) {
  make_media(out, {"-f", "lavfi", "-i",
                   "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" + std::to_string(rate),
                   "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

struct JpegInfo {
  bool ok = false;
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgb;
};

inline JpegInfo decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  JpegInfo info;
  tjhandle h = tjInitDecompress();
  int sub = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &info.width, &info.height, &sub, &colorspace) == 0) {
    info.subsampling = sub;
    info.rgb.resize(static_cast<std::size_t>(info.width) * info.height * 3);
    info.ok = tjDecompress2(h, jpeg.data(), jpeg.size(), info.rgb.data(), info.width, 0, info.height, TJPF_RGB,
                            TJFLAG_ACCURATEDCT) == 0;
  }
  tjDestroy(h);
  return info;
}

inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace hx::test
