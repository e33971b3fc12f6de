// ChildProcess on Windows: CreateProcess with pipes for stdin and stdout, TerminateProcess by
// handle, and a job object that ends the child with this process.
#define WIN32_LEAN_AND_MEAN
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "child_process.h"

namespace tavk_test {
namespace {

// The exit code a killed child is given.
constexpr UINT kKilledExitCode = 137;

// Owns one handle; closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    Reset();
    return &handle_;
  }
  void Reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::runtime_error Failure(const char* what) {
  return std::runtime_error(std::string(what) + " failed: error " + std::to_string(GetLastError()));
}

// `arg` quoted as the C runtime's command line parser reads it back.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

// This process's environment (as the C runtime holds it, so that what a test put in with
// _putenv_s is there) with the "NAME=value" entries of `overrides` put in, as an environment
// block: each entry ends with a zero, the block with one more.
std::string EnvironmentBlock(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = _environ; entry != nullptr && *entry != nullptr; ++entry) {
    merged.emplace_back(*entry);
  }
  for (const std::string& entry : overrides) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    merged.erase(std::remove_if(merged.begin(), merged.end(),
                                [&](const std::string& e) {
                                  return _strnicmp(e.c_str(), name.c_str(), name.size()) == 0;
                                }),
                 merged.end());
    merged.push_back(entry);
  }
  std::string block;
  for (const std::string& entry : merged) block.append(entry).push_back('\0');
  block.push_back('\0');
  return block;
}

// Inheritable handles exist only inside one start at a time, so that a child inherits its own
// pipe ends and no other child's.
std::mutex& StartMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

struct ChildProcess::Handles {
  Handle process;
  Handle job;
  Handle stdinWrite;
  Handle stdoutRead;
};

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& environment) {
  std::string commandLine = Quote(program);
  for (const std::string& arg : args) commandLine += " " + Quote(arg);
  std::string block = EnvironmentBlock(environment);

  auto handles = std::make_unique<Handles>();
  // The job ends the child when this process ends, however it ends.
  handles->job.Reset(CreateJobObjectA(nullptr, nullptr));
  if (handles->job.get() != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(handles->job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
  }

  std::lock_guard<std::mutex> lock(StartMutex());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle stdinRead, stdoutWrite, stderrCopy;
  if (!CreatePipe(stdinRead.out(), handles->stdinWrite.out(), &inheritable, 0) ||
      !CreatePipe(handles->stdoutRead.out(), stdoutWrite.out(), &inheritable, 0)) {
    throw Failure("CreatePipe");
  }
  SetHandleInformation(handles->stdinWrite.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(handles->stdoutRead.get(), HANDLE_FLAG_INHERIT, 0);
  HANDLE process = GetCurrentProcess();
  HANDLE stderrHandle = GetStdHandle(STD_ERROR_HANDLE);
  if (stderrHandle != nullptr && stderrHandle != INVALID_HANDLE_VALUE) {
    DuplicateHandle(process, stderrHandle, process, stderrCopy.out(), 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = stdinRead.get();
  startup.hStdOutput = stdoutWrite.get();
  startup.hStdError = stderrCopy.get();
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that not even its first instructions escape it.
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      block.data(), nullptr, &startup, &started)) {
    throw Failure(("CreateProcess of " + program).c_str());
  }
  handles->process.Reset(started.hProcess);
  Handle thread(started.hThread);
  if (handles->job.get() != nullptr &&
      !AssignProcessToJobObject(handles->job.get(), started.hProcess)) {
    handles->job.Reset();  // a system without nested jobs: the destructor still kills it
  }
  ResumeThread(thread.get());
  // The child's ends close here, so that the pipe ends when the child does.
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(handles)));
}

unsigned long ChildProcess::pid() const { return ::GetProcessId(handles_->process.get()); }

ChildProcess::ChildProcess(std::unique_ptr<Handles> handles)
    : handles_(std::move(handles)), reader_([this] { ReadOutput(); }) {}

ChildProcess::~ChildProcess() {
  Kill();
  handles_->stdinWrite.Reset();
  reader_.join();
}

void ChildProcess::ReadOutput() {
  std::string partial;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(handles_->stdoutRead.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    TakeOutput(buffer, n, &partial);
  }
  OutputClosed(std::move(partial));

  // The handle keeps the process object, so Kill never hits another process.
  WaitForSingleObject(handles_->process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handles_->process.get(), &code);
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  status_ = static_cast<int>(code);
  changed_.notify_all();
}

bool ChildProcess::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  return WriteFile(handles_->stdinWrite.get(), text.data(), static_cast<DWORD>(text.size()),
                   &written, nullptr) &&
         written == text.size();
}

bool ChildProcess::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  return TerminateProcess(handles_->process.get(), kKilledExitCode) != 0;
}

int ExitCode(std::optional<int> waitStatus) { return waitStatus ? *waitStatus : -1; }

bool AskToStop(ChildProcess& server) { return server.WriteLine("stop"); }

}  // namespace tavk_test
