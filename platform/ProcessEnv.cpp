// Process stand-ins on Linux: /proc for the command line, dladdr for the
// module's own file, standard error as the debugger output.
//
// Texts from the system (arguments, paths, environment) are bytes, read as
// UTF-8; a byte sequence that is not UTF-8 becomes U+FFFD, one per maximal
// invalid subpart. Texts to the system are written as UTF-8; an unpaired
// surrogate becomes U+FFFD.
#include "platform/ProcessEnv.h"

#include "platform/Utf8Text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using octshared::Utf16FromUtf8;
using octshared::Utf8FromUtf16;

// The whole content of a file (for /proc files, whose size is not known in
// advance); false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* content)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content->clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content->append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

// The target of a symbolic link; empty when it cannot be read.
std::string ReadLink(const char* path)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t got = readlink(path, &target[0], target.size());
        if (got < 0)
            return std::string();
        if (static_cast<size_t>(got) < target.size()) {
            target.resize(static_cast<size_t>(got));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The canonical absolute form of a path; empty when it does not exist.
std::string RealPath(const char* path)
{
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return std::string();
    std::string result(resolved);
    free(resolved);
    return result;
}

// A function of this module whose address dladdr can place.
void ModuleAnchor() {}

} // namespace

std::u16string GetProcessCommandLine()
{
    std::string raw;
    if (!ReadWholeFile("/proc/self/cmdline", &raw))
        return std::u16string();
    // Each argument ends with a NUL.
    if (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    return Utf16FromUtf8(raw);
}

bool GetCommonAppDataFolder(std::u16string* folder)
{
    if (!folder)
        return false;
    const char* configured = std::getenv("OCT_COMMON_APPDATA");
    if (configured && *configured)
        *folder = Utf16FromUtf8(std::string(configured));
    else
        *folder = u"/var/lib";
    return true;
}

std::u16string GetModuleFileName()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&ModuleAnchor), &info) == 0 || !info.dli_fname)
        return std::u16string();
    // The main program is reported by its argv[0], which need not contain a
    // folder (found through PATH); the kernel knows its real file.
    const std::string name(info.dli_fname);
    std::string path;
    if (name.find('/') != std::string::npos)
        path = RealPath(name.c_str());
    if (path.empty()) {
        const std::string executable = ReadLink("/proc/self/exe");
        path = RealPath(executable.c_str());
        if (path.empty())
            path = executable; // already absolute, e.g. of a deleted file
    }
    return Utf16FromUtf8(path);
}

void OutputDebugString(const char16_t* text)
{
    if (!text || !*text)
        return;
    const std::string bytes = Utf8FromUtf16(text);
    // One write keeps a line from being interleaved with other writers. A
    // failed write is dropped: the debugger output is the channel of last
    // resort and has nowhere to report to.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (wrote > 0)
            done += static_cast<size_t>(wrote);
        else if (wrote < 0 && errno == EINTR)
            continue;
        else
            break;
    }
}

uint32_t GetCurrentThreadId()
{
    return static_cast<uint32_t>(gettid());
}

bool PinModuleOf(const void* address)
{
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname)
        return false;
    // Only marks the object that is already loaded; the reference this adds
    // is never given back.
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}
