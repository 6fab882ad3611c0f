// Helpers for tests only: temporary folders, scoped environment variables, small files, and fake
// outside commands (shell scripts) that record how they were called.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace platform::testing {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevane-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An executable shell script at `dir`/`name` that appends its arguments, as one line, to
// `dir`/`name`.log, and fails (printing "<name> refused <first argument>" and exiting with 1)
// when a file `dir`/fail-<first argument> exists.
class FakeCommand {
 public:
  FakeCommand(const std::string& dir, const std::string& name)
      : path_(dir + "/" + name), log_(path_ + ".log"), dir_(dir) {
    WriteText(path_,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  log_ +
                  "'\n"
                  "if [ -e '" +
                  dir + "/fail-'\"$1\" ]; then echo \"" + name +
                  " refused $1\"; exit 1; fi\n"
                  "exit 0\n");
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  // The recorded calls, one line each.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadText(log_));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void ClearCalls() const { std::filesystem::remove(log_); }
  void FailOn(const std::string& firstArg) const { WriteText(dir_ + "/fail-" + firstArg, ""); }
  void SucceedOn(const std::string& firstArg) const {
    std::filesystem::remove(dir_ + "/fail-" + firstArg);
  }

 private:
  std::string path_, log_, dir_;
};

// Runs `command` through the shell and returns what it printed on standard output and error.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Polls `check` every `poll` until it holds; after `timeout`, returns its last answer.
template <class Check>
bool Eventually(Check check, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return check();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A TCP listener on every interface (IPv6 and IPv4) at `port`, 0 for a free one, as another
// program would hold it. Invalid when another listener has the port.
inline Fd HoldPort(std::uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0, on = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Connections of an earlier listener that linger in TIME_WAIT do not hold the port.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return Fd();
  }
  return fd;
}

}  // namespace platform::testing
