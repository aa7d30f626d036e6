// Helpers shared by the exec tests: scratch files, descriptor lists, stderr capture.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace quillfen::test {

// The descriptors this process holds, read from /proc/self/fd.
std::set<int> openDescriptors();

// A fresh directory under /tmp, removed with everything in it at destruction.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // Writes a file below the directory with the given mode; returns its path.
    std::string writeFile(const std::string& name, const std::string& content, unsigned mode) const;
    std::string path;
};

// Redirects descriptor 2 into a memory file until finish() returns what was written.
struct StderrCapture {
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string finish();
    int saved = -1;
    int file = -1;
};

// Runs body in a forked child and returns its exit status, or -1 if it did not exit.
int runInChild(const std::function<int()>& body);

}  // namespace quillfen::test
