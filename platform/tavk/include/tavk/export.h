// The one export macro of the base module: what it marks is the library's public surface.
//
// Owns nothing (a preprocessor macro); thread-safe: it only marks declarations.
#ifndef TAVK_EXPORT_H_
#define TAVK_EXPORT_H_

#if defined(TAVK_STATIC)
#define TAVK_EXPORT
#elif defined(_WIN32)
#if defined(TAVK_BUILDING)
#define TAVK_EXPORT __declspec(dllexport)
#else
#define TAVK_EXPORT __declspec(dllimport)
#endif
#else
#define TAVK_EXPORT __attribute__((visibility("default")))
#endif

#endif  // TAVK_EXPORT_H_
