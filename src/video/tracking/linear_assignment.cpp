#include "video/tracking/linear_assignment.h"

#include <cmath>
#include <limits>

namespace hx::video {

std::optional<std::vector<std::size_t>> solve_linear_assignment(std::span<const float> costs, std::size_t n) {
  if (costs.size() != n * n) return std::nullopt;
  for (float c : costs)
    if (!std::isfinite(c)) return std::nullopt;
  if (n == 0) return std::vector<std::size_t>{};

  // Rows and columns are 1-based below; column 0 is the virtual start of each
  // augmenting path. u, v are the dual potentials; row_of[j] is the row that
  // holds column j (0 when free).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), min_slack(n + 1);
  std::vector<std::size_t> row_of(n + 1, 0), way(n + 1, 0);
  std::vector<char> used(n + 1);
  auto cost = [&](std::size_t i, std::size_t j) { return static_cast<double>(costs[(i - 1) * n + (j - 1)]); };

  for (std::size_t row = 1; row <= n; ++row) {
    row_of[0] = row;
    std::size_t col0 = 0;
    std::fill(min_slack.begin(), min_slack.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[col0] = 1;
      const std::size_t i0 = row_of[col0];
      double delta = kInf;
      std::size_t col1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double reduced = cost(i0, j) - u[i0] - v[j];
        if (reduced < min_slack[j]) {
          min_slack[j] = reduced;
          way[j] = col0;
        }
        // Strictly smaller only: the lowest column wins a tie.
        if (min_slack[j] < delta) {
          delta = min_slack[j];
          col1 = j;
        }
      }
      if (col1 == 0) return std::nullopt;  // cannot happen with finite costs
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[row_of[j]] += delta;
          v[j] -= delta;
        } else {
          min_slack[j] -= delta;
        }
      }
      col0 = col1;
    } while (row_of[col0] != 0);
    do {
      const std::size_t col1 = way[col0];
      row_of[col0] = row_of[col1];
      col0 = col1;
    } while (col0 != 0);
  }

  std::vector<std::size_t> column_of_row(n);
  for (std::size_t j = 1; j <= n; ++j) column_of_row[row_of[j] - 1] = j - 1;
  return column_of_row;
}

}  // namespace hx::video
