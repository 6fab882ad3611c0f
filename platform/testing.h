// Helpers for tests only: temporary folders, scoped environment variables, small files, and fake
// outside commands (shell scripts) that record how they were called.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace platform::testing
