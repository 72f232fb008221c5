// octhost: the reference host. Loads the plug-in, initialises it, adds one
// task from a configuration file, prints the plug-in's traces, and
// terminates.
#include "host/OctHost.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitPluginFailed = 1; // an entry point reported failure
constexpr int kExitUsage = 2;        // bad command line
constexpr int kExitCannotStart = 3;  // plug-in or configuration file not loadable

const char kUsage[] =
    "Usage: octhost [OPTIONS] CONFIG_FILE -instance NAME\n"
    "\n"
    "Runs the REST client plug-in the way a gateway host does: loads the plug-in,\n"
    "initialises it, adds one task whose configuration text is CONFIG_FILE (UTF-8),\n"
    "prints the plug-in's traces on standard error, and terminates it.\n"
    "\n"
    "  -instance NAME     the gateway instance; the plug-in reads it from the\n"
    "                     process command line, exactly as written here, and keeps\n"
    "                     its certificates below\n"
    "                     $OCT_COMMON_APPDATA (default /var/lib)/Halvern/Tessaro Gateway/NAME\n"
    "  --level N          print traces of level N and more severe (0 errors,\n"
    "                     1 warnings, 2 decisions, 3 detail); default 3\n"
    "  --plugin PATH      the plug-in library; default liboctrestclient.so beside\n"
    "                     octhost or in ../lib\n"
    "  --task-handle N    the host task handle given to the plug-in; default 1\n"
    "  --help             this text\n"
    "\n"
    "Exit codes: 0 success, 1 an entry point of the plug-in failed, 2 bad command\n"
    "line, 3 the plug-in or the configuration file could not be loaded.\n";

std::string executableFolder()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    path[length] = 0;
    std::string folder(path);
    size_t slash = folder.rfind('/');
    return slash == std::string::npos ? "." : folder.substr(0, slash);
}

std::string defaultPluginPath()
{
    const std::string folder = executableFolder();
    for (const std::string& candidate : {folder + "/liboctrestclient.so", folder + "/../lib/liboctrestclient.so"}) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "liboctrestclient.so";
}

void printTrace(const octhost::TraceRecord& record)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(stderr, "%s.%03ld task %u level %u  %s\n", stamp, millis, record.taskHandle, record.level,
                 octhost::ToUtf8(record.text).c_str());
}

// The plug-in reads "-instance" and "/instance" in any letter case.
bool isInstanceOption(std::string arg)
{
    for (char& c : arg)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return arg == "-instance" || arg == "/instance";
}

bool parseNumber(const char* text, unsigned long max, unsigned long* value)
{
    char* end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || parsed > max)
        return false;
    *value = parsed;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string pluginPath;
    std::string configPath;
    unsigned long level = 3;
    unsigned long taskHandle = 1;
    bool haveInstance = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto needValue = [&](const char* option) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "octhost: %s needs a value\n%s", option, kUsage);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--plugin") {
            pluginPath = needValue("--plugin");
        } else if (arg == "--level") {
            if (!parseNumber(needValue("--level"), 3, &level)) {
                std::fprintf(stderr, "octhost: --level takes 0, 1, 2 or 3\n");
                return kExitUsage;
            }
        } else if (arg == "--task-handle") {
            if (!parseNumber(needValue("--task-handle"), 0xFFFFFFFFul, &taskHandle)) {
                std::fprintf(stderr, "octhost: --task-handle takes a 32-bit number\n");
                return kExitUsage;
            }
        } else if (isInstanceOption(arg)) {
            // Read by the plug-in itself from the process command line.
            needValue(argv[i]);
            haveInstance = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "octhost: unknown option %s\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else if (configPath.empty()) {
            configPath = arg;
        } else {
            std::fprintf(stderr, "octhost: more than one configuration file given\n%s", kUsage);
            return kExitUsage;
        }
    }
    if (configPath.empty()) {
        std::fprintf(stderr, "octhost: no configuration file given\n%s", kUsage);
        return kExitUsage;
    }

    std::ifstream file(configPath, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "octhost: cannot read configuration file %s: %s\n", configPath.c_str(),
                     std::strerror(errno));
        return kExitCannotStart;
    }
    std::stringstream content;
    content << file.rdbuf();
    const std::u16string configText = octhost::FromUtf8(content.str());

    if (pluginPath.empty())
        pluginPath = defaultPluginPath();
    octhost::PluginLibrary plugin;
    std::string error;
    if (!plugin.load(pluginPath, &error)) {
        std::fprintf(stderr, "octhost: cannot load the plug-in: %s\n", error.c_str());
        return kExitCannotStart;
    }

    octhost::Host& host = octhost::Host::instance();
    host.setTraceSink([level](const octhost::TraceRecord& record) {
        if (record.level <= level)
            printTrace(record);
    });

    int exitCode = kExitOk;
    if (plugin.initialize(host.callbacks()) != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTInitialize failed\n");
        return kExitPluginFailed;
    }
    octhost::TaskRecords records;
    const OctStatus added = records.addTask(plugin, static_cast<uint32_t>(taskHandle), configText);
    if (added != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTAddTask failed (0x%08X)%s\n", added,
                     haveInstance ? "" : ": the command line has no -instance NAME option");
        exitCode = kExitPluginFailed;
    } else {
        std::fprintf(stderr, "octhost: task %lu added as task index %u\n", taskHandle, records.taskIndex);
    }
    if (plugin.terminate() != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTTerminate failed\n");
        exitCode = kExitPluginFailed;
    }
    host.setTraceSink(nullptr);
    plugin.unload();
    return exitCode;
}
