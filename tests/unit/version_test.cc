// The version macros of the module's headers and the runtime's version call tell one version:
// the project's, which the libraries' SONAME and the packages follow.
#include "tavkscannererror/version.h"

#include <gtest/gtest.h>

#include <string>

#include "tavkscannererror/module_constants.h"
#include "zolv2/version.h"

namespace {

TEST(VersionTest, TheMacrosTheInterfaceVersionAndTheRuntimeAgree) {
  const std::string numbers = std::to_string(TAVKSCANNERERROR_VERSION_MAJOR) + "." +
                              std::to_string(TAVKSCANNERERROR_VERSION_MINOR) + "." +
                              std::to_string(TAVKSCANNERERROR_VERSION_PATCH);
  EXPECT_EQ(numbers, TAVK_PROJECT_VERSION);
  EXPECT_EQ(numbers, TAVKSCANNERERROR_INTERFACE_VERSION);
  EXPECT_EQ(numbers, qel::iface::tavkscannererror::InterfaceVersionText);
  EXPECT_EQ(numbers, qel::proglibs::zolv2::Version());
}

}  // namespace
