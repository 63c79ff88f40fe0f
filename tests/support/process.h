// Runs a program of ours as a child process for tests: its stdout and stderr go to temporary
// files that the test can read while it runs; every wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts |argv[0]| (a path) with |argv| as its argument vector (argv[0] included).
  // |env| entries "NAME=value" are added to the current environment.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the child exits; its exit status, or -signal when a signal ended it, or none
  // when |timeout| passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until stdout contains |needle|; false when |timeout| passed first or the child ended.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
  // Sends |sig| (default SIGKILL) and reaps the child.
  void Kill(int sig = 9);
  bool Running();

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// The text of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
