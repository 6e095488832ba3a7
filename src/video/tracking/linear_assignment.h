// Dense linear assignment: the square cost matrix's assignment of least total
// cost, found by shortest augmenting paths over dual potentials (the
// Jonker-Volgenant scheme without its start-up heuristics).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace hx::video {

// `costs` is n x n, row-major. Returns the column of every row, or nothing when
// the size does not match or a cost is not finite. Ties are broken towards the
// lowest column index at every choice, so one matrix always gives one answer.
std::optional<std::vector<std::size_t>> solve_linear_assignment(std::span<const float> costs, std::size_t n);

}  // namespace hx::video
