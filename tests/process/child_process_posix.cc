// ChildProcess on POSIX: fork and exec, signals, waitpid.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

// Starts a program with its stdout on a pipe, then follows it from a reader thread until it is
// reaped. Start forks and hands the pid and the pipe's read end to the constructor, whose thread
// runs ReadOutput: lines first, then the exit status. Signal, the destructor and the reaping share
// mutex_ and ended_, which keeps a signal from reaching a pid already given back to the system.
extern "C" char** environ;

namespace tavk_test {
namespace {

// This process's environment with the "NAME=value" entries of `overrides` put in.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) merged.emplace_back(*entry);
  for (const std::string& entry : overrides) {
    // The '=' stays in the name, so "PATH=/x" replaces "PATH=..." but leaves "PATHS=..." alone.
    std::string name = entry.substr(0, entry.find('=') + 1);
    merged.erase(std::remove_if(merged.begin(), merged.end(),
                                [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                 merged.end());
    merged.push_back(entry);
  }
  return merged;
}

// The pointers refer into `strings`, which must outlive them unchanged until the exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& environment) {
  // Everything the child needs is made before fork: between fork and exec it may only make
  // async-signal-safe calls, as other threads of this process may hold locks.
  std::vector<std::string> argvStrings;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<std::string> envStrings = MergeEnvironment(environment);
  std::vector<char*> envp = Pointers(envStrings);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    // Saved first, as close may overwrite errno.
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(error));
  }
  if (pid == 0) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent) _exit(127);
#else
    (void)parent;
#endif
    // The signal mask survives exec; a signal blocked in the calling thread would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copy does not carry O_CLOEXEC, so it stays open across exec while the pipe's own
    // descriptors close.
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // While this process held a write end, the reader would never see the end of the output.
  close(fds[1]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

// reader_ is the last member, so the mutex and the state exist before the thread uses them.
ChildProcess::ChildProcess(pid_t pid, int stdoutFd)
    : pid_(pid), stdoutFd_(stdoutFd), reader_([this] { ReadOutput(); }) {}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) kill(pid_, SIGKILL);
  }
  // The reader uses stdoutFd_ and reaps the child, so it must finish before the close.
  reader_.join();
  close(stdoutFd_);
}

void ChildProcess::ReadOutput() {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    TakeOutput(buffer, static_cast<size_t>(n), &partial);
  }
  OutputClosed(std::move(partial));

  // Wait for the end without reaping, so that Signal never hits a pid that was reused; then
  // reap under the lock.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  int status = 0;
  // The child has already ended, so this does not block while the lock is held.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  changed_.notify_all();
}

bool ChildProcess::Signal(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  return kill(pid_, signal) == 0;
}

bool ChildProcess::Kill() { return Signal(SIGKILL); }

bool AskToStop(ChildProcess& server) { return server.Signal(SIGTERM); }

// A child that called exit(5) gives 5; one ended by SIGKILL gives -1.
int ExitCode(std::optional<int> waitStatus) {
  if (!waitStatus || !WIFEXITED(*waitStatus)) return -1;
  return WEXITSTATUS(*waitStatus);
}

}  // namespace tavk_test
