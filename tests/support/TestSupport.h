// Test support shared by every suite.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Polls `condition` until it holds or `timeout` passes; true when it held.
// Never a fixed sleep: the poll interval is short and the deadline bounds it.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A fresh folder below the system's temporary folder, removed with all its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The result of a child process.
struct ProcessResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string output; // standard output and standard error, interleaved
};

// Runs a program with arguments (no shell), with standard input from
// /dev/null, and collects its output. `environment` entries "NAME=VALUE"
// are added to the current environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {});

// The built plug-in, the reference host and the source tree.
inline const char* pluginPath() { return OCT_PLUGIN_PATH; }
inline const char* hostPath() { return OCT_HOST_PATH; }
inline const char* sourceDir() { return OCT_SOURCE_DIR; }

} // namespace testsupport
