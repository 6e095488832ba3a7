/*
 * Opens a model and runs it on one float32 input, with the outputs landing in the caller's
 * vectors. Session::open readies the runtime, builds the session on the shared thread pool and
 * records the model's names. Session::run has two paths: a new kind of call lets the runtime
 * allocate the outputs, then checks, copies and remembers their shapes; a repeated call binds the
 * vectors directly. Scratch and remembered shapes live in the Session without a lock, so runs on
 * one Session must not overlap.
 */
#include "infra/onnx/session.h"

#include <onnxruntime_c_api.h>

#include <algorithm>

#include <fmt/format.h>

#include "infra/onnx/runtime.h"

namespace hx::onnx {
namespace {

// The message belongs to the status, so it is copied before the release.
std::string take_message(const OrtApi* api, OrtStatus* st) {
  std::string text = api->GetErrorMessage(st);
  api->ReleaseStatus(st);
  return text;
}

const char* element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    default: return "not a float tensor";
  }
}

// Releases an OrtValue at scope end.
struct ValueGuard {
  const OrtApi* api;
  OrtValue* value = nullptr;
  ~ValueGuard() {
    if (value) api->ReleaseValue(value);
  }
};

OrtResult<std::vector<std::string>> read_names(const OrtApi* api, OrtSession* s, bool inputs) {
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&alloc))
    return std::unexpected(OrtError{Failure::Session, "ORT session: " + take_message(api, st)});
  size_t n = 0;
  OrtStatus* st = inputs ? api->SessionGetInputCount(s, &n) : api->SessionGetOutputCount(s, &n);
  if (st) return std::unexpected(OrtError{Failure::Session, "ORT session: " + take_message(api, st)});
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    st = inputs ? api->SessionGetInputName(s, i, alloc, &name) : api->SessionGetOutputName(s, i, alloc, &name);
    if (st) return std::unexpected(OrtError{Failure::Session, "ORT session: " + take_message(api, st)});
    names.emplace_back(name);
    alloc->Free(alloc, name);
  }
  return names;
}

}  // namespace

OrtResult<Session> Session::open(const std::filesystem::path& model, bool directml) {
  if (auto ready = ensure_ort_runtime(); !ready) return std::unexpected(OrtError{Failure::Runtime, ready.error().text});
  const OrtApi* api = ort_api();
  auto session_error = [&](OrtStatus* st) {
    return std::unexpected(OrtError{Failure::Session, "ORT session: " + take_message(api, st)});
  };
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* st = api->CreateSessionOptions(&options)) return session_error(st);
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> guard(
      options, [](OrtSessionOptions* o) { ort_api()->ReleaseSessionOptions(o); });
  if (OrtStatus* st = api->SetSessionGraphOptimizationLevel(options, static_cast<GraphOptimizationLevel>(3)))
    return session_error(st);
  // Makes the session use the environment's global pools, which exist because the environment was
  // created with them.
  if (OrtStatus* st = api->DisablePerSessionThreads(options)) return session_error(st);
  if (directml) {
    if (OrtStatus* st = api->SessionOptionsAppendExecutionProvider(options, "DML", nullptr, nullptr, 0))
      return session_error(st);
  }
  // Owns the handle from CreateSession on, so a failure while reading names releases the session.
  Session s;
  if (OrtStatus* st = api->CreateSession(ort_env(), model.c_str(), options, &s.session_)) return session_error(st);
  s.inputs_ = HX_TRY(read_names(api, s.session_, true));
  s.outputs_ = HX_TRY(read_names(api, s.session_, false));
  return s;
}

// The source is left with a null session, so its destructor releases nothing.
Session::Session(Session&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)),
      inputs_(std::move(o.inputs_)),
      outputs_(std::move(o.outputs_)),
      name_ptrs_(std::move(o.name_ptrs_)),
      values_(std::move(o.values_)),
      bound_input_shape_(std::move(o.bound_input_shape_)),
      bound_names_(std::move(o.bound_names_)),
      bound_shapes_(std::move(o.bound_shapes_)) {}

Session& Session::operator=(Session&& o) noexcept {
  // Without this check a self-move would release the session and then keep the dead handle.
  if (this != &o) {
    if (session_) ort_api()->ReleaseSession(session_);
    session_ = std::exchange(o.session_, nullptr);
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
    name_ptrs_ = std::move(o.name_ptrs_);
    values_ = std::move(o.values_);
    bound_input_shape_ = std::move(o.bound_input_shape_);
    bound_names_ = std::move(o.bound_names_);
    bound_shapes_ = std::move(o.bound_shapes_);
  }
  return *this;
}

Session::~Session() {
  if (session_) ort_api()->ReleaseSession(session_);
}

OrtResult<void> Session::run(std::string_view input_name, std::span<const std::int64_t> shape,
                             std::span<const float> input, std::span<const std::string> output_names,
                             std::vector<std::vector<float>>& outputs) {
  const OrtApi* api = ort_api();

  // Tensors wrap the caller's memory without copying it.
  static OrtMemoryInfo* memory = [api] {
    // Made once, on the first run, and shared by all sessions. On failure it stays null, which the
    // check below reports.
    OrtMemoryInfo* m = nullptr;
    if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m)) api->ReleaseStatus(st);
    return m;
  }();
  ValueGuard in{api};
  if (!memory) return std::unexpected(OrtError{Failure::InputTensor, "ORT input tensor: no CPU memory description"});
  // The API takes a mutable pointer, though the tensor serves only as input here. The length is in
  // bytes: shape {1, 3, 2, 2} needs 12 floats, so 48 bytes, and a shorter buffer is refused.
  if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(memory, const_cast<float*>(input.data()),
                                                          input.size() * sizeof(float), shape.data(), shape.size(),
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in.value))
    return std::unexpected(OrtError{Failure::InputTensor, "ORT input tensor: " + take_message(api, st)});

  // Only names the model has are asked for; a missing one is reported in
  // its place below, after the run.
  name_ptrs_.clear();
  // A string_view need not end in a zero byte, which the C API expects; this copy lives until run
  // returns.
  std::string input_copy(input_name);
  name_ptrs_.push_back(input_copy.c_str());
  for (const auto& name : output_names)
    if (std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end()) name_ptrs_.push_back(name.c_str());
  // Slot 0 holds the input name. With outputs {a, x, b} and no x in the model, name_ptrs_ is
  // {input, a, b} and asked is 2.
  const size_t asked = name_ptrs_.size() - 1;
  if (asked == 0 && !output_names.empty()) {
    outputs.resize(output_names.size());
    return std::unexpected(OrtError{Failure::MissingOutput, fmt::format("Missing output {}", output_names[0])});
  }

  std::vector<OrtValue*>& values = values_;
  // Null entries ask the runtime to allocate the outputs; the repeated-call path replaces them
  // with tensors over the caller's vectors.
  values.assign(asked, nullptr);
  auto release_all = [&] {
    for (auto*& v : values)
      if (v) api->ReleaseValue(std::exchange(v, nullptr));
  };
  const OrtValue* in_value = in.value;

  // The same input shape and outputs as the last run: ONNX Runtime writes
  // straight into the caller's vectors, whose sizes are already right.
  const bool same_call = asked == output_names.size() && bound_input_shape_.size() == shape.size() &&
                         std::equal(shape.begin(), shape.end(), bound_input_shape_.begin()) &&
                         std::equal(output_names.begin(), output_names.end(), bound_names_.begin(), bound_names_.end());
  if (same_call) {
    outputs.resize(asked);
    for (size_t i = 0; i < asked; ++i) {
      const auto& dims = bound_shapes_[i];
      // Output shape {1, 4, 8} gives 32 floats, or 128 bytes; a shape without dimensions gives the
      // one value of a scalar.
      size_t count = 1;
      for (auto d : dims) count *= static_cast<size_t>(d);
      outputs[i].resize(count);
      if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(memory, outputs[i].data(), count * sizeof(float),
                                                              dims.data(), dims.size(),
                                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[i])) {
        release_all();
        return std::unexpected(OrtError{Failure::Evaluation, "ORT evaluation failed: " + take_message(api, st)});
      }
    }
    OrtStatus* st =
        api->Run(session_, nullptr, name_ptrs_.data(), &in_value, 1, name_ptrs_.data() + 1, asked, values.data());
    // Only the wrappers go; the values stay in the caller's vectors. This comes before the status
    // check so that both outcomes free them.
    release_all();
    if (st) return std::unexpected(OrtError{Failure::Evaluation, "ORT evaluation failed: " + take_message(api, st)});
    return {};
  }

  // Cleared before the run, so a failure below sends the next call with a non-empty shape down
  // this path again instead of reusing the shapes of an older call.
  bound_input_shape_.clear();
  OrtStatus* st =
      api->Run(session_, nullptr, name_ptrs_.data(), &in_value, 1, name_ptrs_.data() + 1, asked, values.data());
  if (st) {
    release_all();
    return std::unexpected(OrtError{Failure::Evaluation, "ORT evaluation failed: " + take_message(api, st)});
  }

  outputs.resize(output_names.size());
  std::vector<std::vector<std::int64_t>> shapes;
  size_t next = 0;
  OrtResult<void> result;
  for (size_t i = 0; i < output_names.size(); ++i) {
    const auto& name = output_names[i];
    // values holds only the names the model has, in the order asked. For {a, x, b} the loop fills
    // outputs[0] from a, then stops at x with MissingOutput; b was computed but is dropped.
    if (std::find(outputs_.begin(), outputs_.end(), name) == outputs_.end()) {
      result = std::unexpected(OrtError{Failure::MissingOutput, fmt::format("Missing output {}", name)});
      break;
    }
    OrtValue* v = values[next++];
    auto not_float = [&](std::string why) {
      return std::unexpected(OrtError{Failure::OutputType, fmt::format("Output {} is not float32: {}", name, why)});
    };
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* s2 = api->GetTensorTypeAndShape(v, &info)) {
      result = not_float(take_message(api, s2));
      break;
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t count = 0, rank = 0;
    // Each query runs only if the ones before it succeeded. The outcome is kept in s3 so that info
    // is released before an error is reported.
    OrtStatus* s3 = api->GetTensorElementType(info, &type);
    if (!s3) s3 = api->GetTensorShapeElementCount(info, &count);
    if (!s3) s3 = api->GetDimensionsCount(info, &rank);
    std::vector<std::int64_t> dims(rank);
    if (!s3) s3 = api->GetDimensions(info, dims.data(), rank);
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (s3) {
      result = not_float(take_message(api, s3));
      break;
    }
    // Must come before the data is read as float: a float16 output, say, holds half the bytes per
    // element that the copy would read.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      result = not_float(fmt::format("element type is {}", element_type_name(type)));
      break;
    }
    float* data = nullptr;
    if (count > 0) {
      if (OrtStatus* s4 = api->GetTensorMutableData(v, reinterpret_cast<void**>(&data))) {
        result = not_float(take_message(api, s4));
        break;
      }
    }
    outputs[i].assign(data, data + count);
    shapes.push_back(std::move(dims));
  }
  release_all();
  // Remembered only when each output was found and is float32, which lets the repeated-call path
  // skip those checks. That path counts on the output shapes following from the input shape alone.
  if (result) {
    bound_input_shape_.assign(shape.begin(), shape.end());
    bound_names_.assign(output_names.begin(), output_names.end());
    bound_shapes_ = std::move(shapes);
  }
  return result;
}

}  // namespace hx::onnx
