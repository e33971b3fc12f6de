// The one export macro of the runtime: what it marks is the library's public surface.
//
// Owns nothing (a preprocessor macro); thread-safe: it only marks declarations.
#ifndef ZOLV2_EXPORT_H_
#define ZOLV2_EXPORT_H_

#if defined(ZOLV2_STATIC)
#define ZOLV2_EXPORT
#elif defined(_WIN32)
#if defined(ZOLV2_BUILDING)
#define ZOLV2_EXPORT __declspec(dllexport)
#else
#define ZOLV2_EXPORT __declspec(dllimport)
#endif
#else
#define ZOLV2_EXPORT __attribute__((visibility("default")))
#endif

#endif  // ZOLV2_EXPORT_H_
