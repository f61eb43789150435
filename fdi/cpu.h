// cpu.h - hot loops built a second time for newer x86-64 processors.
//
// The host library compiles a few decode loops twice: for the baseline
// instruction set, and with a target attribute for processors that have
// instructions the loop gains from (BMI2's shifts and bzhi, LZCNT, AVX2),
// and picks one at run time. The stubs (FDI_SMALL_CODE) keep the baseline
// loop only, and so does a build that defines FDI_NO_CPU_VARIANTS: the
// sanitizer build does, so the test suite runs the baseline loops there and
// the variants in the plain build.
#ifndef PELLOR_FDI_CPU_H
#define PELLOR_FDI_CPU_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(FDI_SMALL_CODE) && !defined(FDI_NO_CPU_VARIANTS)
#define FDI_CPU_VARIANTS 1
#else
#define FDI_CPU_VARIANTS 0
#endif

#if FDI_CPU_VARIANTS
#include <cpuid.h>

namespace fdi {

inline bool cpu_has_bmi2() { return __builtin_cpu_supports("bmi2"); }

// LZCNT is asked of CPUID itself (leaf 0x80000001, ECX bit 5): clang's
// __builtin_cpu_supports knows no "lzcnt", and gcc's answers from the same bit.
inline bool cpu_has_lzcnt() {
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & (1u << 5));
}

inline bool cpu_has_avx2_bmi_lzcnt() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           cpu_has_lzcnt();
}

} // namespace fdi
#endif

#endif
