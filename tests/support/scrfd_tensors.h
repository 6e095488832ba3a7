#pragma once
// Zeroed face detector outputs of a batch of `side` × `side` inputs, laid out
// as the nine outputs of the face contract (scores, boxes, keypoints at
// strides 8, 16, 32).

#include <cstdint>
#include <vector>

namespace hx::test {

inline std::vector<std::vector<float>> scrfd_outputs(std::uint32_t batch, std::uint32_t side = 640) {
  std::vector<std::vector<float>> out(9);
  for (int si = 0; si < 3; ++si) {
    std::size_t n = side / (8u << si);
    out[si].assign(2 * batch * n * n, 0.0f);
    out[3 + si].assign(8 * batch * n * n, 0.0f);
    out[6 + si].assign(20 * batch * n * n, 0.0f);
  }
  return out;
}

}  // namespace hx::test
