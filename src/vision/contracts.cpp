/*
 * Holds the fixed table of model contracts, looked up by kind, and works out input sizes and
 * half-precision file paths from it.
 */
#include "vision/contracts.h"

#include <system_error>

namespace hx::vision {
namespace {

const std::string kFaceOutputs[] = {"448", "471", "494", "451", "474", "497", "454", "477", "500"};
const std::string kYoloxOutputs[] = {"output"};
const std::string kPoseOutputs[] = {"output_0"};

// Rows must follow the numeric order of VisionModelKind, because contract() uses the enumerator as
// an unchecked index.
const ModelContract kContracts[] = {
    {VisionModelKind::Face, "scrfd_10g_bnkps.onnx", true, "input.1", {1, 3, 640, 640}, kFaceOutputs},
    {VisionModelKind::YoloX, "yolox_s.onnx", true, "images", {1, 3, 640, 640}, kYoloxOutputs},
    {VisionModelKind::Pose, "movenet_multipose_lightning.onnx", false, "input", {1, 512, 512, 3}, kPoseOutputs},
};

}  // namespace

const ModelContract& contract(VisionModelKind kind) { return kContracts[static_cast<int>(kind)]; }

std::size_t values_per_image(const ModelContract& c) {
  // Index 0, the batch, is left out: {1, 3, 640, 640} gives 3 * 640 * 640 = 1228800.
  return static_cast<std::size_t>(c.input_shape[1] * c.input_shape[2] * c.input_shape[3]);
}

std::filesystem::path half_precision_path(const std::filesystem::path& model) {
  auto p = model;
  p.replace_extension("fp16.onnx");
  return p;
}

std::optional<std::filesystem::path> usable_half_precision(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  // With an error_code, status() reports a failed lookup here instead of throwing.
  std::error_code ec;
  auto st = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  return path;
}

}  // namespace hx::vision
