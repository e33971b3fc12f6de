// Shared segments on Windows: an unnamed, pagefile-backed section, duplicated by the other
// process out of the one that made it, after checking that the maker runs as this user.
// socket_win.h brings windows.h after winsock2.h, as they must come.
#include <memory>
#include <vector>

#include "os/shared_segment.h"
#include "os/windows/socket_win.h"

namespace qel {
namespace proglibs {
namespace zolv2 {
namespace detail {

SharedSegment::~SharedSegment() {
  ::UnmapViewOfFile(base_);
  if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

namespace {

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

constexpr DWORD kViewAccess = FILE_MAP_READ | FILE_MAP_WRITE;

unsigned char* MapView(HANDLE section, std::size_t size) {
  return static_cast<unsigned char*>(::MapViewOfFile(section, kViewAccess, 0, 0, size));
}

// The user SID of `process`'s token, as bytes; empty (with `error`) when it cannot be read.
std::vector<unsigned char> UserSidOf(HANDLE process, std::string* error) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    *error = "its token cannot be read: " + Win32Text();
    return {};
  }
  const OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) {
    *error = "its user cannot be read: " + Win32Text();
    return {};
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + length);
}

// Whether `process` runs as this process's user.
bool SameUser(HANDLE process, std::string* error) {
  const std::vector<unsigned char> ours = UserSidOf(::GetCurrentProcess(), error);
  if (ours.empty()) return false;
  const std::vector<unsigned char> theirs = UserSidOf(process, error);
  if (theirs.empty()) return false;
  if (ours.size() != theirs.size() || !::EqualSid(const_cast<unsigned char*>(ours.data()),
                                                  const_cast<unsigned char*>(theirs.data()))) {
    *error = "it runs as another user";
    return false;
  }
  return true;
}

// Process `pid` opened with `access` (and the right to read its token), or null with `error`.
OwnedHandle OpenPeer(std::uint32_t pid, DWORD access, std::string* error) {
  OwnedHandle process(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process == nullptr) {
    *error = "process " + std::to_string(pid) + " cannot be opened: " + Win32Text();
  }
  return process;
}

}  // namespace

SharedSegmentPtr CreateSegment(std::size_t size, std::string* error) {
  const auto wide = static_cast<unsigned long long>(size);
  // No name: nothing else can open it, and it goes with the last handle and view.
  HANDLE section =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                           static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide), nullptr);
  if (section == nullptr) {
    *error = "CreateFileMapping failed: " + Win32Text();
    return nullptr;
  }
  unsigned char* base = MapView(section, size);
  if (base == nullptr) {
    *error = "mapping the segment failed: " + Win32Text();
    ::CloseHandle(section);
    return nullptr;
  }
  try {
    return SharedSegmentPtr(
        new SharedSegment(reinterpret_cast<SharedSegment::Native>(section), base, size));
  } catch (...) {
    ::UnmapViewOfFile(base);
    ::CloseHandle(section);
    throw;
  }
}

std::uint64_t SegmentHandleValue(const SharedSegment& segment) {
  return static_cast<std::uint64_t>(segment.native());
}

bool ProcessIsThisUsers(std::uint32_t pid, std::string* error) {
  const OwnedHandle process = OpenPeer(pid, 0, error);
  return process != nullptr && SameUser(process.get(), error);
}

SharedSegmentPtr TakeSegmentFrom(std::uint32_t pid, std::uint64_t value, std::size_t expected_size,
                                 std::string* error) {
  std::string why;
  const OwnedHandle process = OpenPeer(pid, PROCESS_DUP_HANDLE, &why);
  if (process == nullptr || !SameUser(process.get(), &why)) {
    *error = "segment refused: " + why;
    return nullptr;
  }
  HANDLE raw = nullptr;
  // Only the rights a view needs, whatever the maker's handle has.
  if (!::DuplicateHandle(process.get(),
                         reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                         ::GetCurrentProcess(), &raw, kViewAccess, FALSE, 0)) {
    *error =
        "segment refused: no such handle in process " + std::to_string(pid) + ": " + Win32Text();
    return nullptr;
  }
  const OwnedHandle section(raw);
  // Fails for anything but a section of at least this size.
  unsigned char* base = MapView(section.get(), expected_size);
  if (base == nullptr) {
    *error = "segment refused: not a section of " + std::to_string(expected_size) +
             " bytes: " + Win32Text();
    return nullptr;
  }
  try {
    return SharedSegmentPtr(new SharedSegment(SharedSegment::kNone, base, expected_size));
  } catch (...) {
    ::UnmapViewOfFile(base);
    throw;
  }
}

}  // namespace detail
}  // namespace zolv2
}  // namespace proglibs
}  // namespace qel
