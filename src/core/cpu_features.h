#pragma once
// What the running processor offers beyond the baseline the program is built
// for, as one tier, asked once. Hot loops keep a portable form next to
// vectorised ones and choose between them with these, at every call.
//
// A test lowers the tier the whole process sees (force_tier) to run the forms
// of the lower tiers on a processor with a higher one; since every choice
// reads the tier when it is made, nothing chosen before a change outlives it.

#include <atomic>
#include <vector>

namespace hx::cpu {

// Each tier runs everything the tiers below it run.
enum class Tier {
  portable,  // plain C++
  sse2,      // the x86-64 baseline
  avx2,
  avx512,  // AVX-512 F, BW and VBMI together: the byte permutes
};

inline const char* tier_name(Tier t) {
  switch (t) {
    case Tier::portable: return "portable";
    case Tier::sse2: return "SSE2";
    case Tier::avx2: return "AVX2";
    case Tier::avx512: return "AVX-512";
  }
  return "?";
}

// The highest tier the processor runs.
inline Tier detected_tier() {
  static const Tier tier = [] {
#if defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("sse2")) return Tier::portable;
    if (!__builtin_cpu_supports("avx2")) return Tier::sse2;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
      return Tier::avx512;
#endif
    return Tier::avx2;
#else
    return Tier::portable;
#endif
  }();
  return tier;
}

namespace detail {
inline std::atomic<Tier> ceiling{Tier::avx512};
}  // namespace detail

// From now on the whole process treats the tiers above `ceiling` as absent;
// the highest tier gives the processor's own back. Answers the ceiling before.
inline Tier force_tier(Tier ceiling) {
  return std::atomic_exchange_explicit(&detail::ceiling, ceiling, std::memory_order_relaxed);
}

// The tier the vectorised code may use: the processor's, under the ceiling.
inline Tier tier() {
  const Tier ceiling = std::atomic_load_explicit(&detail::ceiling, std::memory_order_relaxed);
  const Tier own = detected_tier();
  return ceiling < own ? ceiling : own;
}

// The tiers the processor runs, lowest first.
inline std::vector<Tier> supported_tiers() {
  std::vector<Tier> tiers;
  for (Tier t : {Tier::portable, Tier::sse2, Tier::avx2, Tier::avx512})
    if (t <= detected_tier()) tiers.push_back(t);
  return tiers;
}

}  // namespace hx::cpu

namespace hx {

// True when SSE2 code may run.
inline bool cpu_has_sse2() { return cpu::tier() >= cpu::Tier::sse2; }

// True when AVX2 code may run.
inline bool cpu_has_avx2() { return cpu::tier() >= cpu::Tier::avx2; }

// True when the AVX-512 byte permutes (AVX-512 F, BW and VBMI together) may
// run; AVX2 code may then run as well.
inline bool cpu_has_avx512_byte_permutes() { return cpu::tier() >= cpu::Tier::avx512; }

}  // namespace hx
