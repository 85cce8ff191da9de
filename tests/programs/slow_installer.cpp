// An installer that takes its time: appends "start" and its arguments as one line to
// "<own path>.runs", waits SLOW_INSTALLER_MS milliseconds (0 when unset), appends "end", and exits
// with the number in SLOW_INSTALLER_EXIT (0 when unset). Each run leaves its own pair of lines,
// so a test counts how often it was started and sees whether a run is still going. With
// SLOW_INSTALLER_HOLD set, each run waits instead until the test lets it go: until
// "<own path>.release" exists (at most a minute), which it removes, so that one release ends one
// run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

void Append(const std::string& path, const std::string& line)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << '\n';
}

int Number(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    std::string line = "start";
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    Append(self + ".runs", line);
    if (std::getenv("SLOW_INSTALLER_HOLD") != nullptr) {
        // Taken by a rename, which only one of two runs waiting at once can win.
        const std::string release = self + ".release";
        const std::string taken = release + "." + std::to_string(getpid());
        for (int i = 0; i < 6000 && std::rename(release.c_str(), taken.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::remove(taken.c_str());
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(Number("SLOW_INSTALLER_MS")));
    }
    Append(self + ".runs", "end");
    return Number("SLOW_INSTALLER_EXIT");
}
