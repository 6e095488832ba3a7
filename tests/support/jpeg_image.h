#pragma once
// Decoding a JPEG file into packed RGB24 with libjpeg-turbo, for tests that
// feed real photos to the detectors.

#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/test_support.h"

namespace hx::test {

struct Image {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
};

inline std::optional<Image> decode_jpeg(const std::filesystem::path& path) {
  std::string bytes = hx::test::read_file(path);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  std::optional<Image> out;
  if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &space) == 0) {
    Image img{std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 3), static_cast<std::uint32_t>(w),
              static_cast<std::uint32_t>(h)};
    if (tjDecompress2(tj, data, bytes.size(), img.rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) out = std::move(img);
  }
  tjDestroy(tj);
  return out;
}

}  // namespace hx::test
