#pragma once
// Runs a test's checks once at every processor tier this machine runs, so
// each vectorised form and the portable one meet the same cases whatever
// tier the machine itself has.

#include <gtest/gtest.h>

#include <string>

#include "core/cpu_features.h"

namespace hx::test {

// Calls body(tier) with the whole process held to each tier the processor
// runs, lowest (portable) first; failures name the tier. The ceiling before
// is put back afterwards, also when the body ends early.
template <class Body>
void for_each_tier(Body&& body) {
  struct Restore {
    cpu::Tier ceiling;
    ~Restore() { cpu::force_tier(ceiling); }
  } restore{cpu::force_tier(cpu::detected_tier())};
  for (const cpu::Tier tier : cpu::supported_tiers()) {
    cpu::force_tier(tier);
    SCOPED_TRACE(std::string("tier ") + cpu::tier_name(tier));
    body(tier);
  }
}

}  // namespace hx::test
