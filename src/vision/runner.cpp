/*
 * Delays opening a model until the first batch arrives, because opening needs that batch's shape
 * and values; later batches go straight to the open model.
 */
#include "vision/runner.h"

#include "core/result.h"

namespace hx::vision {
namespace {

class LazyModel : public ModelRunner {
 public:
  LazyModel(VisionModelKind kind, std::filesystem::path model, std::optional<std::filesystem::path> half)
      : kind_(kind), path_(std::move(model)), half_(std::move(half)) {}

  VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float> input,
                         std::vector<std::vector<float>>& outputs) override {
    // Once open, the model is reused and the stored paths are no longer read.
    if (model_) return model_->evaluate(shape, input, outputs);
    const auto& c = contract(kind_);
    OpenRequest r{kind_,
                  path_,
                  c.half_precision_variant ? usable_half_precision(half_) : std::nullopt,
                  c.input_name,
                  {c.output_names.begin(), c.output_names.end()},
                  shape,
                  input};
    // Opening also fills outputs for this batch, so no evaluate call follows. An error returns
    // before emplace, leaving model_ empty, so the next run tries to open again.
    model_.emplace(HX_TRY(open_vision_model(r, outputs)));
    return {};
  }

  // Reports Cpu until a model is open.
  VisionDevice device() const override { return model_ ? model_->device() : VisionDevice::Cpu; }

 private:
  VisionModelKind kind_;
  std::filesystem::path path_;
  std::optional<std::filesystem::path> half_;
  std::optional<VisionModel> model_;
};

}  // namespace

std::unique_ptr<ModelRunner> make_model_runner(VisionModelKind kind, std::filesystem::path model,
                                               std::optional<std::filesystem::path> half_precision) {
  return std::make_unique<LazyModel>(kind, std::move(model), std::move(half_precision));
}

}  // namespace hx::vision
