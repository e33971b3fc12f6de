// ChildProcess: a program started by a test (or the benchmark) as a process of its own, its
// standard output read line by line, with deadlines on everything a caller waits for.
//
// The child's stdout is a pipe read by a thread of this object; its stderr is this process's.
// On Linux the child is killed when the thread that started it ends, on Windows when this
// process ends (a job object), so an aborted test leaves no server behind. The destructor kills
// a child still running (SIGKILL, TerminateProcess) and reaps it. On Windows the child's stdin
// is a pipe too, for WriteLine; elsewhere it is this process's.
//
// Owned by std::unique_ptr. Thread-safe: any thread may wait for lines, signal or wait.
#ifndef TAVKSCANNERERROR_TESTS_PROCESS_CHILD_PROCESS_H_
#define TAVKSCANNERERROR_TESTS_PROCESS_CHILD_PROCESS_H_

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavk_test {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1]...) and the environment of this process, in which
  // each "NAME=value" of `environment` replaces or adds a variable. Throws std::runtime_error
  // when the process cannot be started; a program that cannot be executed exits with 127.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& environment = {});

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

#ifdef _WIN32
  // The child's process id.
  unsigned long pid() const;
#else
  pid_t pid() const { return pid_; }
#endif

  // The next line of stdout (after those an earlier call returned) that begins with `prefix`;
  // lines in between are passed over. Empty when no such line comes within `timeout` or the
  // child closes its stdout first.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout);

  // Every line the child has written so far.
  std::vector<std::string> Lines() const;

#ifdef _WIN32
  // Writes `line` and a newline to the child's stdin; false when it cannot be written.
  bool WriteLine(const std::string& line);
#else
  // Sends `signal`; false when the child has already ended.
  bool Signal(int signal);
#endif

  // Ends the child at once (SIGKILL, TerminateProcess); false when it has already ended.
  bool Kill();

  // The child's wait status (Windows: its exit code) once it has ended, or empty when it is
  // still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
#ifdef _WIN32
  struct Handles;  // the process, its job, and this end of the two pipes
  explicit ChildProcess(std::unique_ptr<Handles> handles);
#else
  ChildProcess(pid_t pid, int stdoutFd);
#endif
  void ReadOutput();
  // Stores `line` and tells the waiters; `partial` keeps what follows the last newline.
  void TakeOutput(const char* bytes, size_t size, std::string* partial);
  void OutputClosed(std::string partial);

#ifdef _WIN32
  const std::unique_ptr<Handles> handles_;
#else
  const pid_t pid_;
  const int stdoutFd_;
#endif

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  size_t nextLine_ = 0;             // guarded by mutex_; where WaitForLine looks next
  bool outputClosed_ = false;       // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_; the pid may no longer be signalled
  std::optional<int> status_;       // guarded by mutex_

  std::thread reader_;
};

// The exit status of a normally ended child, or -1 (killed by a signal, or still running). On
// Windows a killed child's status is the code TerminateProcess gave it.
int ExitCode(std::optional<int> waitStatus);

// Asks an example server to stop as SIGTERM does (on Windows, where there is no SIGTERM to
// send, with the line "stop" on its stdin); false when it has already ended.
bool AskToStop(ChildProcess& server);

}  // namespace tavk_test

#endif  // TAVKSCANNERERROR_TESTS_PROCESS_CHILD_PROCESS_H_
