// What the example programs do with their command line's ways out: -h/--help, --version, and
// an argument they cannot take.
//
// Owns nothing; thread-safe (it only writes to stdout and stderr).
#ifndef TAVKSCANNERERROR_EXAMPLES_COMMAND_LINE_H_
#define TAVKSCANNERERROR_EXAMPLES_COMMAND_LINE_H_

#include <cstdio>
#include <string>

#include "tavkscannererror/version.h"
#include "zolv2/version.h"

namespace demo {

// Exit status of a bad command line.
constexpr int kBadArguments = 2;

// --help: the usage on stdout, and success.
inline int PrintHelp(const char* usage) {
  std::printf("usage: %s\n", usage);
  return 0;
}

// --version: the interface version of the headers the program was built with, and the
// version of the runtime library it loaded (a later 18.x may be installed under it).
inline int PrintVersion(const char* program) {
  std::printf("%s: interface %s (built with), runtime %s (loaded)\n", program,
              TAVKSCANNERERROR_INTERFACE_VERSION, qel::proglibs::zolv2::Version());
  return 0;
}

// -h, --help and --version end a program at once: their exit status, or -1 for any other
// argument.
inline int HelpOrVersion(const char* program, const std::string& arg, const char* usage) {
  if (arg == "-h" || arg == "--help") return PrintHelp(usage);
  if (arg == "--version") return PrintVersion(program);
  return -1;
}

// `problem` names the argument that was wrong; then the usage, on stderr.
inline int BadArgument(const char* program, const std::string& problem, const char* usage) {
  std::fprintf(stderr, "%s: %s\nusage: %s\n", program, problem.c_str(), usage);
  return kBadArguments;
}

}  // namespace demo

#endif  // TAVKSCANNERERROR_EXAMPLES_COMMAND_LINE_H_
