// The one export macro of the diagnostics library: what it marks is the library's public surface.
//
// Owns nothing (a preprocessor macro); thread-safe: it only marks declarations.
#ifndef WIB_EXPORT_H_
#define WIB_EXPORT_H_

#if defined(WIB_STATIC)
#define WIB_EXPORT
#elif defined(_WIN32)
#if defined(WIB_BUILDING)
#define WIB_EXPORT __declspec(dllexport)
#else
#define WIB_EXPORT __declspec(dllimport)
#endif
#else
#define WIB_EXPORT __attribute__((visibility("default")))
#endif

#endif  // WIB_EXPORT_H_
