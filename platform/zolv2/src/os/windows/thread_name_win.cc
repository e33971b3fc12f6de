#include <windows.h>

#include <string>

#include "os/thread_name.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

void NameCurrentThread(const char* name) {
  // Windows 10 1607 and later; looked up, so that the library still loads on older systems.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::string text(name);
  const std::wstring wide(text.begin(), text.end());  // ASCII
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
