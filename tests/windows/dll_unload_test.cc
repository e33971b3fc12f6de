// Unloading the DLL while its server is registered, that is while the runtime's threads serve
// it. The connector's destructor would stop and join those threads under the loader lock,
// which a thread needs to end, so FreeLibrary would never return (the test would hang until
// ctest's timeout); instead a registration keeps the DLL loaded, and serving goes on. This
// program does not link the DLL, so FreeLibrary really can unmap it.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "dll_exports.h"
#include "tavkscannererror/iserver.h"

namespace {

using qel::iface::tavk::IErrorServer;
using qel::iface::tavkscannererror::IServer;

using tavk_test::ConnectFunction;
using tavk_test::Export;
using tavk_test::kConnectSymbol;
using tavk_test::kDll;
using tavk_test::kRegisterSymbol;
using tavk_test::kUnregisterSymbol;
using tavk_test::RegisterFunction;
using tavk_test::UnregisterFunction;

// Counts the calls of get() that reach it.
class CountingServer : public IServer {
 public:
  explicit CountingServer(std::atomic<int>* gets) : gets_(gets) {}
  std::shared_ptr<IErrorServer> get() override {
    ++*gets_;
    return nullptr;
  }

 private:
  std::atomic<int>* gets_;
};

TEST(DllUnloadTest, UnloadWhileAServerIsRegisteredReturnsAndTheServerStillServes) {
  ASSERT_EQ(GetModuleHandleA(kDll), nullptr) << "the DLL is loaded before the test loads it";
  std::atomic<int> gets{0};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    HMODULE dll = LoadLibraryA(kDll);
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed, error " << GetLastError();
    auto register_server = Export<RegisterFunction>(dll, kRegisterSymbol);
    auto connect = Export<ConnectFunction>(dll, kConnectSymbol);
    auto unregister_server = Export<UnregisterFunction>(dll, kUnregisterSymbol);
    ASSERT_NE(register_server, nullptr);
    ASSERT_NE(connect, nullptr);
    ASSERT_NE(unregister_server, nullptr);

    // Registering starts the runtime's listener thread, which is waiting for clients when the
    // last reference this program holds goes.
    register_server(std::make_shared<CountingServer>(&gets));
    ASSERT_TRUE(FreeLibrary(dll));
    ASSERT_NE(GetModuleHandleA(kDll), nullptr) << "the DLL went while its server was registered";

    const int before = gets.load();
    std::shared_ptr<IServer> server = connect();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->get(), nullptr);
    EXPECT_EQ(gets.load(), before + 1);
    server.reset();
    unregister_server();
  }
}

}  // namespace
