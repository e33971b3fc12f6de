// For Windows tests that load the module's DLL at run time instead of linking it: its file
// name, the exported names of IServer's static members, and a typed lookup of an export.
#ifndef TESTS_SUPPORT_DLL_EXPORTS_H_
#define TESTS_SUPPORT_DLL_EXPORTS_H_

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>

#include "tavkscannererror/iserver.h"

namespace tavk_test {

constexpr char kDll[] = "tavkscannererror.dll";
constexpr char kConnectSymbol[] = "_ZN3qel5iface16tavkscannererror7IServer7ConnectEv";
constexpr char kRegisterSymbol[] =
    "_ZN3qel5iface16tavkscannererror7IServer14RegisterServerESt10shared_ptrIS2_E";
constexpr char kUnregisterSymbol[] = "_ZN3qel5iface16tavkscannererror7IServer16UnregisterServerEv";

using ConnectFunction = std::shared_ptr<qel::iface::tavkscannererror::IServer> (*)();
using RegisterFunction = void (*)(std::shared_ptr<qel::iface::tavkscannererror::IServer>);
using UnregisterFunction = void (*)();

// The export `name` of `dll` as a `Function`; null when it is not exported.
template <typename Function>
Function Export(HMODULE dll, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_DLL_EXPORTS_H_
