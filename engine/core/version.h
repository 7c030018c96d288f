#pragma once
// The product's version text. PELMOR_VERSION is the project version of CMakeLists.txt, set
// by the build for every target that links the core; nothing else spells it out.
#ifndef PELMOR_VERSION
#error "PELMOR_VERSION comes from the build (CMakeLists.txt project version)"
#endif

namespace pelmor {

inline constexpr char ProductVersionText[] = PELMOR_VERSION;

}  // namespace pelmor
