// Process stand-ins on Linux: /proc for the command line, dladdr for the
// module's own file, standard error as the debugger output.
//
// Texts from the system (arguments, paths, environment) are bytes, read as
// UTF-8; a byte sequence that is not UTF-8 becomes U+FFFD, one per maximal
// invalid subpart. Texts to the system are written as UTF-8; an unpaired
// surrogate becomes U+FFFD.
#include "platform/ProcessEnv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Appends the UTF-16 form of a code point (at most U+10FFFF, no surrogate).
void AppendCodePoint(std::u16string* out, char32_t cp)
{
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// UTF-8 bytes to UTF-16. Overlong forms, encoded surrogates, values beyond
// U+10FFFF, stray continuation bytes and cut sequences give one U+FFFD per
// maximal subpart of an invalid sequence.
std::u16string Utf16FromUtf8(const char* bytes, size_t size)
{
    std::u16string out;
    out.reserve(size);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the 2nd byte
        char32_t cp;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0; // no overlong forms
            else if (lead == 0xED)
                high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90; // no overlong forms
            else if (lead == 0xF4)
                high = 0x8F; // nothing beyond U+10FFFF
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t used = 1;
        bool complete = true;
        while (used < length) {
            if (i + used >= size) {
                complete = false;
                break;
            }
            const unsigned char next = s[i + used];
            const unsigned char lo = used == 1 ? low : 0x80;
            const unsigned char hi = used == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
            ++used;
        }
        if (complete)
            AppendCodePoint(&out, cp);
        else
            out.push_back(kReplacement);
        i += used;
    }
    return out;
}

// The same for a whole byte string.
std::u16string Utf16FromUtf8(const std::string& bytes)
{
    return Utf16FromUtf8(bytes.data(), bytes.size());
}

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string* out, char32_t cp)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A zero-terminated UTF-16 text to UTF-8; unpaired surrogates give U+FFFD.
std::string Utf8FromUtf16(const char16_t* text)
{
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(&out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(&out, kReplacement);
        } else {
            AppendUtf8(&out, unit);
        }
    }
    return out;
}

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
