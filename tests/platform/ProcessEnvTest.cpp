// Process stand-ins: command line, application-data folder (and with it the
// reading of UTF-8 from the system), module file name, debugger output and
// thread ids.
#include "platform/ProcessEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// ASCII-only widening, for expected values built from system texts.
std::u16string Widen(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Sets or removes OCT_COMMON_APPDATA for the lifetime of the object.
class ScopedAppDataVariable {
public:
    explicit ScopedAppDataVariable(const char* value)
    {
        const char* old = std::getenv(kName);
        // An empty value and a missing variable are different states, so presence is kept in its
        // own flag. The text is copied as well, because the pointer from getenv may not survive
        // the setenv below.
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }
    ~ScopedAppDataVariable()
    {
        if (hadOld_)
            setenv(kName, old_.c_str(), 1);
        else
            unsetenv(kName);
    }
    // Not copyable, since a second object would restore the variable a second time, possibly after
    // a later test had changed it.
    ScopedAppDataVariable(const ScopedAppDataVariable&) = delete;
    ScopedAppDataVariable& operator=(const ScopedAppDataVariable&) = delete;

private:
    static constexpr const char* kName = "OCT_COMMON_APPDATA";
    bool hadOld_ = false;
    std::string old_;
};

TEST(ProcessEnv, CommandLineStartsWithTheProgramAndJoinsArguments)
{
    const std::u16string commandLine = GetProcessCommandLine();
    const std::u16string program = Widen(program_invocation_name);
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(commandLine.compare(0, program.size(), program), 0)
        << "program " << program_invocation_name;
    EXPECT_NE(commandLine.find(u"platform_tests"), std::u16string::npos);
    EXPECT_EQ(commandLine.find(u'\0'), std::u16string::npos);
    EXPECT_NE(commandLine.back(), u' ');

    // The arguments themselves, NUL-separated, joined by single spaces.
    std::string raw;
    const int fd = open("/proc/self/cmdline", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    ssize_t got;
    // The content may arrive in several pieces, so reading goes on until 0 for the end or -1 for
    // an error.
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        raw.append(buffer, static_cast<size_t>(got));
    close(fd);
    std::string joined;
    size_t start = 0;
    while (start < raw.size()) {
        // Each argument is expected to end in a NUL, the last one too. With "a\0bc\0" the first
        // round takes "a" and moves start to 2, the second takes "bc" and moves it to 5, which is
        // the size and ends the loop.
        const size_t end = raw.find('\0', start);
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(raw, start, end - start);
        start = end + 1;
    }
    // Widen is right for ASCII alone, so the full comparison is left out when the program was
    // started with other characters in its path or arguments.
    bool ascii = true;
    for (char c : joined)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        EXPECT_EQ(commandLine, Widen(joined));
    }
}

TEST(ProcessEnv, CommonAppDataFolder)
{
    struct Case {
        const char* name;
        const char* variable; // null: not set
        std::u16string expected;
    };
    // The number of U+FFFD units matters as much as their presence. A cut but so far valid
    // sequence such as E2 82 gives one for the whole prefix, while in C0 AF or ED A0 80 no byte
    // can continue a valid sequence and each byte gives its own.
    const Case cases[] = {
        {"not set", nullptr, u"/var/lib"},
        {"empty", "", u"/var/lib"},
        {"set", "/srv/oct data", u"/srv/oct data"},
        {"two-byte UTF-8", "/tmp/\xC3\xA4", u"/tmp/\u00e4"},
        {"three-byte UTF-8", "/\xE2\x82\xAC", u"/\u20ac"},
        {"four-byte UTF-8", "/\xF0\x9F\x98\x80", u"/\U0001F600"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"invalid byte", "/a\xFFz", u"/a\uFFFDz"},
        {"stray continuation", "\x80\xBF", u"\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut three-byte sequence", "\xE2\x82", u"\uFFFD"},
        {"cut sequence then text", "\xE2\x82x", u"\uFFFDx"},
        {"cut four-byte sequence", "\xF0\x9F\x98", u"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round, so the earlier value is back before the next case sets its own.
        ScopedAppDataVariable variable(c.variable);
        // Starts with a text that no case expects, so a call that returned true without writing
        // the result would be noticed.
        std::u16string folder = u"unchanged";
        ASSERT_TRUE(GetCommonAppDataFolder(&folder));
        EXPECT_EQ(folder, c.expected);
    }
    EXPECT_FALSE(GetCommonAppDataFolder(nullptr));
}

TEST(ProcessEnv, ModuleFileNameIsTheCanonicalFileOfThisCode)
{
    // The platform code is linked statically into the test program.
    char* executable = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(executable, nullptr);
    const std::u16string expected = Widen(executable);
    // With a null buffer realpath allocates the result by malloc, so it is released here. Widen
    // has already made its copy.
    free(executable);
    const std::u16string name = GetModuleFileName();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.front(), kNativeSeparator);
    EXPECT_EQ(name, expected);
}

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        // Non-blocking because the write end stays open in this process: a blocking read in Take
        // would wait for more bytes instead of reporting an empty pipe. On failure ok_ stays false
        // and saved_ stays -1, so standard error is left alone.
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        saved_ = dup(STDERR_FILENO);
        ok_ = saved_ >= 0 && dup2(pipe_[1], STDERR_FILENO) >= 0;
    }
    ~StderrCapture()
    {
        // Standard error is put back first, which also drops its reference to the pipe. The pipe's
        // own two descriptors are closed after that.
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        close(pipe_[0]);
        close(pipe_[1]);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool ok() const { return ok_; }

    // Everything written so far (the writes are complete when this runs).
    std::string Take()
    {
        std::string bytes;
        char buffer[1024];
        ssize_t got;
        // Ends when read returns -1 because the pipe is empty. The bytes are consumed, so a second
        // call returns just what was written in between.
        while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(got));
        return bytes;
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    bool ok_ = false;
};

TEST(ProcessEnv, DebugOutputIsUtf8OnStandardError)
{
    struct Case {
        const char* name;
        std::u16string text;
        std::string bytes;
    };
    // Every unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD. In the reversed pair
    // neither half can join the other, hence two of them.
    const Case cases[] = {
        {"ASCII line", u"E    trace line\r\n", "E    trace line\r\n"},
        {"BMP", u"\u00e4\u20ac", "\xC3\xA4\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600!", "\xF0\x9F\x98\x80!"},
        {"lone high surrogate at the end", std::u16string(u"a") + char16_t(0xD83D),
         "a\xEF\xBF\xBD"},
        {"lone high surrogate before text", std::u16string(1, char16_t(0xD83D)) + u"b",
         "\xEF\xBF\xBD" "b"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)) + u"c", "\xEF\xBF\xBD" "c"},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"empty", u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture;
        ASSERT_TRUE(capture.ok());
        OutputDebugString(c.text.c_str());
        EXPECT_EQ(capture.Take(), c.bytes);
    }
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    // A null text is accepted and writes nothing, not even a line end.
    OutputDebugString(nullptr);
    EXPECT_EQ(capture.Take(), "");
}

TEST(ProcessEnv, ThreadIdIsTheKernelThreadId)
{
    const uint32_t mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(syscall(SYS_gettid)));
    // On Linux the first thread of a process has a thread id equal to the process id.
    EXPECT_EQ(mine, static_cast<uint32_t>(getpid())); // the test runs on the main thread
    uint32_t other = 0;
    std::thread thread([&other] { other = GetCurrentThreadId(); });
    // The join has to come before other is read: it makes the thread's write visible here and
    // rules out a data race.
    thread.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

} // namespace
