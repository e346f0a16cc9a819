#pragma once

// Test helpers: PATH, another environment variable and the working directory
// changed for one test and put back afterwards, so a fake program on PATH cannot leak into other
// tests.

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>

namespace tormel::testing {

class scopedPath {
 public:
  scopedPath() {
    if (const char* value = ::getenv("PATH")) {
      saved_ = value;
    }
  }
  ~scopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  scopedPath(const scopedPath&) = delete;
  scopedPath& operator=(const scopedPath&) = delete;

  void set(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
  void unset() { ::unsetenv("PATH"); }

 private:
  std::optional<std::string> saved_;
};

// One environment variable set or unset for one scope.
class scopedVariable {
 public:
  explicit scopedVariable(std::string name) : name_(std::move(name)) {
    if (const char* value = ::getenv(name_.c_str())) {
      saved_ = value;
    }
  }
  ~scopedVariable() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  scopedVariable(const scopedVariable&) = delete;
  scopedVariable& operator=(const scopedVariable&) = delete;

  void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class scopedDirectory {
 public:
  explicit scopedDirectory(const std::string& dir) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) != nullptr) {
      saved_ = buffer;
    }
    changed_ = ::chdir(dir.c_str()) == 0;
  }
  ~scopedDirectory() {
    if (changed_ && !saved_.empty()) {
      (void)!::chdir(saved_.c_str());
    }
  }
  scopedDirectory(const scopedDirectory&) = delete;
  scopedDirectory& operator=(const scopedDirectory&) = delete;

 private:
  std::string saved_;
  bool changed_ = false;
};

}  // namespace tormel::testing
