// Includes QV_SIMD_BODY once per vector level of this build, each time in the
// level's own namespace (inside qv's unnamed one, so two files' bodies never meet)
// and in a region that compiles its functions for the level. In the body, the
// level's traits type is `Level` (frame/simd.h); QV_SIMD_PASS is defined while the
// body is read. QV_SIMD_KERNELS(Name) afterwards is the LevelKernels table of the
// template Name at every level.
//
// No include guard: a fast file includes this once, after everything its body uses,
// for the body itself includes nothing.
//
// A body that uses none of the operations the VBMI traits have of their own (the
// byte permutes: ShiftBytes*, SpreadTriples, the byte table's Lookup,
// PermuteBytesOfTwo) would compile to the AVX-512 version again at that level. Its
// file defines QV_SIMD_WITHOUT_VBMI before including this: the body is then not
// compiled for VBMI, the table leaves that level empty, and the VBMI level runs the
// AVX-512 version.
#if !defined(QV_SIMD_BODY)
#error "define QV_SIMD_BODY as the file that holds the kernel bodies"
#endif

#include "frame/simd.h"

#define QV_SIMD_PASS 1

// GCC 12's AVX-512 header seeds some intrinsics with a deliberately undefined value
// and then warns about it where they are inlined; the warning says nothing about
// the bodies.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

#if QV_HAS_X86_LEVELS

namespace qv {
namespace {
namespace level_sse2 {
using Level = simd::Sse2;
#include QV_SIMD_BODY
}  // namespace level_sse2
}  // namespace
}  // namespace qv

QV_SIMD_BEGIN_TARGET(QV_FEATURES_AVX2)
namespace qv {
namespace {
namespace level_avx2 {
using Level = simd::Avx2;
#include QV_SIMD_BODY
}  // namespace level_avx2
}  // namespace
}  // namespace qv
QV_SIMD_END_TARGET

QV_SIMD_BEGIN_TARGET(QV_FEATURES_AVX512)
namespace qv {
namespace {
namespace level_avx512 {
using Level = simd::Avx512;
#include QV_SIMD_BODY
}  // namespace level_avx512
}  // namespace
}  // namespace qv
QV_SIMD_END_TARGET

#if !defined(QV_SIMD_WITHOUT_VBMI)
QV_SIMD_BEGIN_TARGET(QV_FEATURES_AVX512_VBMI)
namespace qv {
namespace {
namespace level_vbmi {
using Level = simd::Vbmi;
#include QV_SIMD_BODY
}  // namespace level_vbmi
}  // namespace
}  // namespace qv
QV_SIMD_END_TARGET
#define QV_SIMD_VBMI_VERSION(Name) level_vbmi::Name<level_vbmi::Level>
#else
#define QV_SIMD_VBMI_VERSION(Name) nullptr
#endif

#define QV_SIMD_KERNELS(Name)                                                                          \
  {                                                                                                    \
    .baseline = level_sse2::Name<level_sse2::Level>, .avx2 = level_avx2::Name<level_avx2::Level>,      \
    .avx512 = level_avx512::Name<level_avx512::Level>, .avx512Vbmi = QV_SIMD_VBMI_VERSION(Name)       \
  }

#elif QV_HAS_NEON_LEVEL

namespace qv {
namespace {
namespace level_neon {
using Level = simd::Neon;
#include QV_SIMD_BODY
}  // namespace level_neon
}  // namespace
}  // namespace qv

#define QV_SIMD_KERNELS(Name) \
  { .baseline = level_neon::Name<level_neon::Level>, .neon = level_neon::Name<level_neon::Level> }

#else

namespace qv {
namespace {
namespace level_portable {
using Level = simd::Scalar;
#include QV_SIMD_BODY
}  // namespace level_portable
}  // namespace
}  // namespace qv

#define QV_SIMD_KERNELS(Name) \
  { .baseline = level_portable::Name<level_portable::Level> }

#endif

#pragma GCC diagnostic pop

#undef QV_SIMD_PASS
