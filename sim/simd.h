// SSE2 where the compiler targets it, unless the build asks for the portable path
// (ZURIDO_PORTABLE), which every other machine takes: the test command builds both and
// checks that they give the same bytes.
#pragma once

#if defined(__SSE2__) && !defined(ZURIDO_PORTABLE)
#define ZURIDO_SSE2 1
#include <emmintrin.h>
#endif
