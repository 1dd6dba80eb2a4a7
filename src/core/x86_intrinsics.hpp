// <immintrin.h>, for the files of x86-64 kernels alone (parse/x86, sets/x86, run/x86), each
// compiled for its own target: nothing else includes it.
#pragma once

// GCC 12's own AVX-512 header makes its "undefined" vectors by self-initialisation, which its
// -Wmaybe-uninitialized (or -Wuninitialized, by the optimisation level) then reports inside the
// intrinsics once they are inlined into the kernel's file. The warning is off for the rest of
// that file, which holds only kernels.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
