#pragma once
// The error record of the analysis: every failure of the pipeline travels as
// one, and the job sends it to the page unless its code is "cancelled".

#include <string>

namespace hx::video {

struct VisionError {
  std::string message;
  std::string code;
  bool fatal = false;
  bool operator==(const VisionError&) const = default;
};

inline VisionError decode_failed(std::string message) { return {std::move(message), "decode_failed", true}; }

}  // namespace hx::video
