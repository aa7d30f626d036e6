// In-process helpers for tests: temporary directories, capturing the log on standard
// error, counting open descriptors, and small descriptor I/O with deadlines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"
#include "util/write_all.h"

namespace quillfen::testing {

using Seconds = std::chrono::duration<double>;

// A fresh directory under /tmp, removed with everything in it when the owner goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Points standard error at a pipe for its lifetime, so a test reads what logMessage wrote.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything written so far (never blocks).
    std::string text();

  private:
    int savedStderr_ = -1;
    UniqueFd readEnd_;
    std::string text_;
};

int countOpenDescriptors();

using quillfen::writeAll;

// Appends to `into` what is readable on fd within the time; false once fd reaches EOF.
bool readAvailable(int fd, std::string& into, Seconds wait);

// Reads until EOF or the deadline; nothing when the deadline passes first.
std::optional<std::string> readToEof(int fd, Seconds timeout);

// A wait status as a shell reports it: the exit code, or 128 + the signal; nothing else.
std::optional<int> decodeWaitStatus(int status);

bool writeFile(const std::string& path, std::string_view bytes);
std::optional<std::string> readFile(const std::string& path);

}  // namespace quillfen::testing
