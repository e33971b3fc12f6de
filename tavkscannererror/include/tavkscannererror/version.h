/// \file
/// The version of this module's headers, for code that must know it when it is compiled.
///
/// The version is the interface version of IServer: the major number changes with the
/// library's SONAME, the minor with additions a program built against an earlier release
/// does not see, the patch with fixes. Macros only: nothing of this header is exported, so it
/// tells the headers' version, not the loaded library's (for that, the runtime's
/// qel::proglibs::zolv2::Version(), or tavkscan_version() of the C interface).
#ifndef TAVKSCANNERERROR_VERSION_H_
#define TAVKSCANNERERROR_VERSION_H_

/// The major version of the interface (the SONAME's number).
#define TAVKSCANNERERROR_VERSION_MAJOR 18
/// The minor version of the interface.
#define TAVKSCANNERERROR_VERSION_MINOR 0
/// The patch version of the interface.
#define TAVKSCANNERERROR_VERSION_PATCH 0
/// The interface version as text, "MAJOR.MINOR.PATCH": what a client and a server compare.
#define TAVKSCANNERERROR_INTERFACE_VERSION "18.0.0"

#endif  // TAVKSCANNERERROR_VERSION_H_
