// Runs a fuzz target without libFuzzer: a few built-in inputs, then every file named on the
// command line or found (recursively) in a directory named there. Each input is handed over
// in a heap buffer of exactly its size, so a sanitizer build sees any read past its end.
// Exits 0 when every input ran; a fault in the target aborts the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void RunOne(const std::vector<std::uint8_t>& input) {
  // A fresh allocation of exactly the input's size (one byte for the empty input, which is
  // passed with size 0).
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.empty() ? 1 : input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

bool RunFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return false;
  }
  std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  RunOne(input);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::vector<std::uint8_t>> built_in = {
      {},
      {0x00},
      {0xFF},
      std::vector<std::uint8_t>(16, 0x00),
      std::vector<std::uint8_t>(64, 0xFF),
      std::vector<std::uint8_t>(300, 0x09),
  };
  for (const auto& input : built_in) RunOne(input);

  int files = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (!entry.is_regular_file()) continue;
        ok = RunFile(entry.path()) && ok;
        ++files;
      }
    } else {
      ok = RunFile(path) && ok;
      ++files;
    }
  }
  std::printf("replayed %zu built-in inputs and %d files\n", built_in.size(), files);
  // A corpus that holds nothing is a broken test setup, not a pass.
  if (argc > 1 && files == 0) return 1;
  return ok ? 0 : 1;
}
