#pragma once
// A scripted model for the workers: records every batch it is given, answers
// with outputs a test lays out, and fails on a chosen call.

#include <functional>
#include <optional>
#include <vector>

#include "vision/runner.h"

namespace hx::test {

class FakeRunner : public vision::ModelRunner {
 public:
  struct Call {
    std::vector<std::int64_t> shape;
    std::vector<float> input;
  };
  // Fills the outputs of a batch of the given size.
  std::function<void(std::int64_t batch, std::vector<std::vector<float>>&)> answer;
  std::optional<std::size_t> fail_on;  // index of the call that fails
  vision::VisionError failure = vision::vision_error("scripted failure", vision::codes::kEvaluationFailed);
  std::vector<Call>* calls = nullptr;  // owned by the test; the worker owns the runner

  vision::VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float> input,
                                 std::vector<std::vector<float>>& outputs) override {
    std::size_t k = calls->size();
    calls->push_back({{shape.begin(), shape.end()}, {input.begin(), input.end()}});
    if (fail_on && *fail_on == k) return std::unexpected(failure);
    if (answer) answer(shape[0], outputs);
    return {};
  }
  vision::VisionDevice device() const override { return vision::VisionDevice::Cpu; }
};

}  // namespace hx::test
