#pragma once
// The printf flavour that the format checker holds the tool's printf-like calls to.

#ifdef __MINGW_PRINTF_FORMAT
// mingw-w64's C library formats as the C standard says (%zu, %lld); tell the checker so.
#define PX_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define PX_PRINTF_FORMAT printf
#endif
