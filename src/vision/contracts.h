#pragma once
// The tensor contract of each model kind: its file, input name and shape,
// and its output names in the order the decoders read them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vision/types.h"

namespace hx::vision {

struct ModelContract {
  VisionModelKind kind;
  const char* file_name;
  bool half_precision_variant;  // whether callers pass a half-precision sibling
  const char* input_name;
  std::array<std::int64_t, 4> input_shape;  // first number is the batch
  std::span<const std::string> output_names;
};

const ModelContract& contract(VisionModelKind kind);

// Values of one image of the kind's input (the shape without its batch).
std::size_t values_per_image(const ModelContract& c);

// The half-precision sibling of a model file: the extension replaced by
// "fp16.onnx" (scrfd_10g_bnkps.onnx → scrfd_10g_bnkps.fp16.onnx).
std::filesystem::path half_precision_path(const std::filesystem::path& model);

// The sibling when it names an existing regular file, else none.
std::optional<std::filesystem::path> usable_half_precision(const std::optional<std::filesystem::path>& path);

}  // namespace hx::vision
