// RecordingErrorServer: an error server that keeps every report it takes and answers each with
// the number taken so far.
//
// Held by std::shared_ptr (the server that hands it out and the stubs serving it share it).
// Thread-safe: the runtime may deliver reports on several threads at once.
#ifndef TESTS_SUPPORT_RECORDING_ERROR_SERVER_H_
#define TESTS_SUPPORT_RECORDING_ERROR_SERVER_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavk/ierror_server.h"

namespace tavk_test {

class RecordingErrorServer : public qel::iface::tavk::IErrorServer {
 public:
  RecordingErrorServer() = default;
  RecordingErrorServer(const RecordingErrorServer&) = delete;
  RecordingErrorServer& operator=(const RecordingErrorServer&) = delete;

  int Report(int code, std::string text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.emplace_back(code, std::move(text));
    return static_cast<int>(reports_.size());
  }

  std::vector<std::pair<int, std::string>> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // Forgets the reports taken; the next one is answered with 1 again.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> reports_;  // guarded by mutex_
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_RECORDING_ERROR_SERVER_H_
