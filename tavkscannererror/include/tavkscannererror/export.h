// The one export macro of the library: what it marks is the module's public surface.
#ifndef TAVKSCANNERERROR_EXPORT_H_
#define TAVKSCANNERERROR_EXPORT_H_

#if defined(TAVKSCANNERERROR_STATIC)
#define TAVKSCANNERERROR_EXPORT
#elif defined(_WIN32)
#if defined(TAVKSCANNERERROR_BUILDING)
#define TAVKSCANNERERROR_EXPORT __declspec(dllexport)
#else
#define TAVKSCANNERERROR_EXPORT __declspec(dllimport)
#endif
#else
#define TAVKSCANNERERROR_EXPORT __attribute__((visibility("default")))
#endif

#endif  // TAVKSCANNERERROR_EXPORT_H_
