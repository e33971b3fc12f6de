// What both example programs do with their command line's two ways out: --help, and an
// argument they cannot take.
//
// Owns nothing; thread-safe (it only writes to stdout and stderr).
#ifndef TAVKSCANNERERROR_EXAMPLES_COMMAND_LINE_H_
#define TAVKSCANNERERROR_EXAMPLES_COMMAND_LINE_H_

#include <cstdio>
#include <string>

namespace demo {

// Exit status of a bad command line.
constexpr int kBadArguments = 2;

// --help: the usage on stdout, and success.
inline int PrintHelp(const char* usage) {
  std::printf("usage: %s\n", usage);
  return 0;
}

// `problem` names the argument that was wrong; then the usage, on stderr.
inline int BadArgument(const char* program, const std::string& problem, const char* usage) {
  std::fprintf(stderr, "%s: %s\nusage: %s\n", program, problem.c_str(), usage);
  return kBadArguments;
}

}  // namespace demo

#endif  // TAVKSCANNERERROR_EXAMPLES_COMMAND_LINE_H_
