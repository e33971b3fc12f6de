// Main of every test program: each process gets a runtime directory of its own, so that test
// programs run side by side (ctest -j) never meet at a server's default endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

class PrivateRuntimeDirectory : public testing::Environment {
 public:
  void SetUp() override {
#ifndef _WIN32
    std::string pattern = (std::filesystem::temp_directory_path() / "tavk-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
#else
    // Windows endpoints live under LOCALAPPDATA.
    std::error_code error;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(error) / ("tavk-test-" + std::to_string(_getpid()));
    // A directory a dead process of the same id left is taken over: its endpoints are stale.
    if (error || (std::filesystem::create_directories(dir, error), error)) return;
    path_ = dir.string();
    _putenv_s("LOCALAPPDATA", path_.c_str());
#endif
  }
  void TearDown() override {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::AddGlobalTestEnvironment(new PrivateRuntimeDirectory);
  return RUN_ALL_TESTS();
}
