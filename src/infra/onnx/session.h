#pragma once
// One ONNX Runtime session over a model file, and float32 evaluation into
// the caller's reused output vectors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct OrtSession;
struct OrtValue;

namespace hx::onnx {

// What went wrong, so that callers can give each failure its own code.
enum class Failure {
  Runtime,        // the library could not be found or loaded
  Session,        // session options, provider registration or model loading
  InputTensor,    // the input tensor could not be made (shape and value count disagree)
  Evaluation,     // the run itself failed (a wrong input name, a wrong element type, …)
  MissingOutput,  // an asked-for output is not among the model's outputs
  OutputType,     // an output is not float32
};

struct OrtError {
  Failure kind;
  std::string text;  // the whole message, for example "ORT session: …"

  // A runtime that cannot be found is not_found, an input the model cannot
  // take invalid_input, the rest internal.
  Error to_error() const {
    switch (kind) {
      case Failure::Runtime: return Error(ErrorKind::not_found, text);
      case Failure::InputTensor: return Error(ErrorKind::invalid_input, text);
      case Failure::Session:
      case Failure::Evaluation:
      case Failure::MissingOutput:
      case Failure::OutputType: break;
    }
    return Error(text);
  }
};

template <class T>
using OrtResult = std::expected<T, OrtError>;

class Session {
 public:
  // Opens the model with graph optimisation level 3 (not 99, which enables
  // every optimisation) on the shared thread
  // pool. With `directml` the DirectML execution provider is registered
  // first; a runtime without it fails ("ORT session: …"), as does a missing,
  // unreadable or invalid model file. Loads the runtime when needed
  // (Failure::Runtime with its text).
  static OrtResult<Session> open(const std::filesystem::path& model, bool directml);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Runs the model on one float32 input of the given shape. `outputs` is
  // resized to the number of names; vector i then holds output i flattened
  // in storage order, its allocation kept from call to call. A run with the
  // input shape and output names of the last successful one has the runtime
  // write its outputs straight into the vectors. On a failure at output i
  // the vectors before i hold this run's values.
  //   "ORT input tensor: {}"         Failure::InputTensor
  //   "ORT evaluation failed: {}"    Failure::Evaluation
  //   "Missing output {}"            Failure::MissingOutput
  //   "Output {} is not float32: {}" Failure::OutputType
  OrtResult<void> run(std::string_view input_name, std::span<const std::int64_t> shape, std::span<const float> input,
                      std::span<const std::string> output_names, std::vector<std::vector<float>>& outputs);

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // The raw session, for measuring this layer against the bare C API.
  OrtSession* raw() const { return session_; }

 private:
  Session() = default;
  OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::vector<const char*> name_ptrs_;  // scratch for the names of one run
  std::vector<OrtValue*> values_;       // scratch for the outputs of one run
  // The input shape, output names and output shapes of the last successful
  // run; a run that repeats them has its outputs written in place.
  std::vector<std::int64_t> bound_input_shape_;
  std::vector<std::string> bound_names_;
  std::vector<std::vector<std::int64_t>> bound_shapes_;
};

}  // namespace hx::onnx
