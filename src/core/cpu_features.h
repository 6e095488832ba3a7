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

}  // namespace hx
