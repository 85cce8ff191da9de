// An installer that takes its time: appends "start" and its arguments as one line to
// "<own path>.runs", waits SLOW_INSTALLER_MS milliseconds (0 when unset), appends "end", and exits
// with the number in SLOW_INSTALLER_EXIT (0 when unset). Each run leaves its own pair of lines,
// so a test counts how often it was started and sees whether a run is still going.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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
    const std::string path = std::string(argv[0]) + ".runs";
    std::string line = "start";
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    Append(path, line);
    std::this_thread::sleep_for(std::chrono::milliseconds(Number("SLOW_INSTALLER_MS")));
    Append(path, "end");
    return Number("SLOW_INSTALLER_EXIT");
}
