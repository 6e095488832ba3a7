#pragma once
// What the running processor offers beyond the baseline the program is built
// for, asked once. Hot loops keep a portable form next to a vectorised one and
// choose between them with these.

namespace hx {

// True when the processor runs AVX2 instructions.
inline bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// True when the processor runs the AVX-512 byte permutes (AVX-512 F, BW and
// VBMI together).
inline bool cpu_has_avx512_byte_permutes() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has;
#else
  return false;
#endif
}

}  // namespace hx
