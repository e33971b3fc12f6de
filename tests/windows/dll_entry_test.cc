// The DLL as the Windows loader sees it: loaded and unloaded at run time, its entry points
// reachable by their exported names, its module-wide objects made again on every load. This
// program does not link the DLL, so LoadLibrary and FreeLibrary really map and unmap it.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "dll_exports.h"
#include "tavkscannererror/iserver.h"
#include "zolv2/connect_error.h"

namespace {

using qel::proglibs::zolv2::ConnectError;

using tavk_test::ConnectFunction;
using tavk_test::Export;
using tavk_test::kConnectSymbol;
using tavk_test::kDll;

class DllEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetModuleHandleA(kDll), nullptr) << "the DLL is loaded before the test loads it";
    dll_ = LoadLibraryA(kDll);
    ASSERT_NE(dll_, nullptr) << "LoadLibrary failed, error " << GetLastError();
  }
  void TearDown() override {
    if (dll_ != nullptr) FreeLibrary(dll_);
  }

  HMODULE dll_ = nullptr;
};

TEST_F(DllEntryTest, UnloadAndReloadMakeTheModuleObjectsAfresh) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("load " + std::to_string(round + 1));
    auto connect = Export<ConnectFunction>(dll_, kConnectSymbol);
    ASSERT_NE(connect, nullptr) << kConnectSymbol << " is not exported";
    // The connector made at load serves the call; with no server the runtime's error
    // reaches this program, which never linked the DLLs that threw it.
    EXPECT_THROW(connect(), ConnectError);

    // Unload runs the module's static destructors; the next load runs the initialisers.
    ASSERT_TRUE(FreeLibrary(dll_));
    dll_ = nullptr;
    EXPECT_EQ(GetModuleHandleA(kDll), nullptr) << "FreeLibrary left the DLL mapped";
    dll_ = LoadLibraryA(kDll);
    ASSERT_NE(dll_, nullptr) << "reload failed, error " << GetLastError();
  }
}

}  // namespace
