#pragma once
// The error record of the analysis: every failure of the pipeline travels as
// one (the vision module's record), and the job sends it to the page unless
// its code is "cancelled".

#include <string>
#include <string_view>

#include "vision/types.h"

namespace hx::video {

using vision::VisionError;

inline VisionError decode_failed(std::string message) {
  return {std::move(message), vision::codes::kDecodeFailed, true};
}
inline VisionError cancelled_error(std::string message) {
  return {std::move(message), vision::codes::kCancelled, false};
}
inline bool is_cancelled(const VisionError& e) { return std::string_view(e.code) == vision::codes::kCancelled; }

}  // namespace hx::video
