#include "tests/support/XvfbServer.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

const char* const xvfb = "/usr/bin/Xvfb";
const char* const xdotool = "/usr/bin/xdotool";
const char* const xwininfo = "/usr/bin/xwininfo";
const char* const openbox = "/usr/bin/openbox";

// Starts a program with `environment` and its output going to /dev/null; -1 when it cannot start.
int SpawnQuiet(const std::vector<std::string>& command, const std::vector<std::string>& environment)
{
    std::vector<std::string> texts = command;
    std::vector<std::string> variables = environment;
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t started = 0;
    const int spawned = posix_spawn(&started, texts.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? started : -1;
}

// Ends a child of the test: SIGTERM, then SIGKILL when it is still there after 10 seconds.
void EndChild(int pid)
{
    kill(pid, SIGTERM);
    const bool ended = WaitUntil([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Reads the display number that Xvfb writes once it accepts clients.
std::string ReadDisplayNumber(int fd, int limitSeconds)
{
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char c = 0;
        if (read(fd, &c, 1) != 1)
            return "";
        number += c;
    }
    number.pop_back();
    return number;
}

// A 32-bit big-endian field of an XWD header, as Xvfb writes it.
uint32_t HeaderField(const std::string& data, size_t index)
{
    const size_t at = index * 4;
    return (uint32_t{static_cast<uint8_t>(data[at])} << 24) | (uint32_t{static_cast<uint8_t>(data[at + 1])} << 16)
        | (uint32_t{static_cast<uint8_t>(data[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(data[at + 3])};
}

// The screen memory that Xvfb keeps in an XWD file: the header (fields of 32 bits), the colour
// map (12 bytes an entry), then the rows of pixels. Only what Xvfb writes for a 24-bit screen is
// taken: 32 bits a pixel, least significant byte first, red, green and blue in that order of
// significance.
bool ParseScreenMemory(const std::string& data, Screenshot& shot)
{
    enum Field { HeaderSize, Version, Format, Depth, Width, Height, ByteOrder = 7, BitsPerPixel = 11,
                 BytesPerLine, RedMask = 14, GreenMask, BlueMask, ColourCount = 19, FieldCount = 25 };
    if (data.size() < FieldCount * 4)
        return false;
    const uint32_t headerSize = HeaderField(data, HeaderSize);
    const uint32_t width = HeaderField(data, Width);
    const uint32_t height = HeaderField(data, Height);
    const uint32_t bytesPerLine = HeaderField(data, BytesPerLine);
    if (HeaderField(data, Version) != 7 || HeaderField(data, Format) != 2 || HeaderField(data, Depth) != 24
        || HeaderField(data, ByteOrder) != 0 || HeaderField(data, BitsPerPixel) != 32
        || HeaderField(data, RedMask) != 0xff0000 || HeaderField(data, GreenMask) != 0xff00
        || HeaderField(data, BlueMask) != 0xff || width == 0 || height == 0 || width > 16384 || height > 16384
        || bytesPerLine < width * 4 || headerSize > data.size())
        return false;
    const uint64_t start = uint64_t{headerSize} + uint64_t{HeaderField(data, ColourCount)} * 12;
    if (data.size() < start + uint64_t{bytesPerLine} * height)
        return false;
    shot.width = static_cast<int>(width);
    shot.height = static_cast<int>(height);
    shot.rgb.resize(size_t{width} * height * 3);
    uint8_t* out = shot.rgb.data();
    for (uint32_t y = 0; y < height; ++y) {
        const char* row = data.data() + start + uint64_t{y} * bytesPerLine;
        for (uint32_t x = 0; x < width; ++x, out += 3) {
            out[0] = static_cast<uint8_t>(row[x * 4 + 2]);
            out[1] = static_cast<uint8_t>(row[x * 4 + 1]);
            out[2] = static_cast<uint8_t>(row[x * 4]);
        }
    }
    return true;
}

} // namespace

uint32_t Screenshot::Pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return (uint32_t{rgb[at]} << 16) | (uint32_t{rgb[at + 1]} << 8) | uint32_t{rgb[at + 2]};
}

bool XvfbServer::Available()
{
    for (const char* tool : {xvfb, xdotool, xwininfo}) {
        if (access(tool, X_OK) != 0)
            return false;
    }
    return true;
}

XvfbServer::XvfbServer()
{
    int ready[2];
    if (pipe(ready) != 0)
        throw std::runtime_error("pipe failed");
    const std::string fd = std::to_string(ready[1]);
    // -noreset: the server would forget the atoms below when its last client leaves.
    std::vector<std::string> texts{xvfb, "-displayfd", fd, "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                                   "-fbdir", screenMemory.String()};
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t started = 0;
    const int spawned = posix_spawn(&started, xvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
        close(ready[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(spawned));
    }
    pid = started;
    const std::string number = ReadDisplayNumber(ready[0], 30);
    close(ready[0]);
    if (number.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not become ready");
    }
    display = ":" + number;
    // Programs started on this display find the window manager's protocol atoms, as on a desktop.
    if (!Tool(TestProgramPath("close_window"), {"--atoms"}))
        throw std::runtime_error("cannot prepare the X server " + display);
}

XvfbServer::~XvfbServer()
{
    Stop();
}

void XvfbServer::Stop()
{
    if (windowManager > 0)
        EndChild(windowManager);
    windowManager = -1;
    if (pid > 0)
        EndChild(pid);
    pid = -1;
}

bool XvfbServer::WindowManagerAvailable()
{
    return access(openbox, X_OK) == 0;
}

bool XvfbServer::StartWindowManager()
{
    if (windowManager > 0)
        return true;
    // A home of its own: it keeps its session and cache files there, never in the test's.
    wmHome = std::make_unique<TempDir>();
    // Ready is when it runs its start-up command, not when it announces itself: in between it
    // loads its theme (building the font cache on a new machine) and takes events off its
    // connection into a queue of its own, where a window's map request then waits for the next
    // X traffic to reach it, for ever when none comes. The command runs once that is over.
    const boost::filesystem::path ready = wmHome->Path() / "ready";
    windowManager = SpawnQuiet({openbox, "--startup", "/usr/bin/touch " + ready.string()},
                               {"DISPLAY=" + display, "HOME=" + wmHome->String(), "PATH=/usr/bin:/bin"});
    return windowManager > 0 && WaitUntil([&] { return boost::filesystem::exists(ready); }, 20);
}

void XvfbServer::CloseButtonOf(const XWindow& window, int& x, int& y)
{
    x = window.x + window.width - 11;
    y = window.y - 11;
}

bool XvfbServer::Tool(const std::string& program, const std::vector<std::string>& arguments, std::string* out) const
{
    const ChildResult result = RunChild(program, arguments, {{"DISPLAY", display}}, 30);
    if (out != nullptr)
        *out = result.out;
    return result.exitCode == 0;
}

std::vector<XWindow> XvfbServer::Windows(const std::string& name, int pid) const
{
    std::vector<XWindow> windows;
    // --all: a window meets every condition, not just one. The pattern comes last, after which
    // xdotool reads a command of its own.
    std::vector<std::string> search{"search", "--all", "--onlyvisible"};
    if (pid > 0)
        search.insert(search.end(), {"--pid", std::to_string(pid)});
    search.insert(search.end(), {"--name", "^" + name + "$"});
    std::string ids;
    // An empty result is exit code 1: no such window yet.
    Tool(xdotool, search, &ids);
    std::istringstream lines(ids);
    std::string id;
    while (std::getline(lines, id)) {
        // xwininfo, not xdotool: xdotool adds a window manager's frame offset to a position that
        // already holds it.
        std::string info;
        if (id.empty() || !Tool(xwininfo, {"-id", id}, &info))
            continue;
        XWindow window;
        window.id = id;
        std::istringstream values(info);
        std::string line;
        while (std::getline(values, line)) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const size_t start = line.find_first_not_of(' ');
            const std::string key = line.substr(start, colon - start);
            const int value = std::atoi(line.c_str() + colon + 1);
            if (key == "Absolute upper-left X")
                window.x = value;
            else if (key == "Absolute upper-left Y")
                window.y = value;
            else if (key == "Width")
                window.width = value;
            else if (key == "Height")
                window.height = value;
        }
        windows.push_back(window);
    }
    return windows;
}

bool XvfbServer::WaitForWindow(const std::string& name, XWindow& window, int limitSeconds, int pid,
                               const std::function<bool(const XWindow&)>& accept) const
{
    return WaitUntil(
        [&] {
            for (const XWindow& found : Windows(name, pid)) {
                if (!accept || accept(found)) {
                    window = found;
                    return true;
                }
            }
            return false;
        },
        limitSeconds);
}

Screenshot XvfbServer::Capture() const
{
    Screenshot shot;
    if (!ParseScreenMemory(ReadFile(screenMemory.Path() / "Xvfb_screen0"), shot))
        shot = Screenshot();
    return shot;
}

bool XvfbServer::KeepLastImage(const XWindow& window)
{
    const boost::filesystem::path image = keptImage.Path() / "last.ppm";
    boost::filesystem::remove(image);
    boost::filesystem::remove(image.string() + ".ready");
    imageKeeper = std::make_unique<StartedChild>(TestProgramPath("keep_window_image"),
                                                 std::vector<std::string>{window.id, image.string()},
                                                 std::map<std::string, std::string>{{"DISPLAY", display}});
    return WaitUntil([&] { return boost::filesystem::exists(image.string() + ".ready") || !imageKeeper->Running(); }, 30)
        && boost::filesystem::exists(image.string() + ".ready");
}

Screenshot XvfbServer::LastImage(int limitSeconds)
{
    Screenshot shot;
    if (imageKeeper == nullptr || !WaitUntil([&] { return !imageKeeper->Running(); }, limitSeconds)
        || imageKeeper->Finish().exitCode != 0)
        return shot;
    // A binary PPM: "P6", the width, the height, 255, one white-space character, RGB triples.
    std::istringstream data(ReadFile(keptImage.Path() / "last.ppm"));
    std::string magic;
    int maximum = 0;
    data >> magic >> shot.width >> shot.height >> maximum;
    data.get();
    if (!data || magic != "P6" || maximum != 255 || shot.width <= 0 || shot.height <= 0)
        return Screenshot();
    shot.rgb.resize(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height) * 3);
    if (!data.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size())))
        return Screenshot();
    return shot;
}

bool XvfbServer::MovePointer(int x, int y) const
{
    return Tool(xdotool, {"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

bool XvfbServer::Click(int x, int y) const
{
    return MovePointer(x, y) && ClickInPlace();
}

bool XvfbServer::ClickInPlace() const
{
    return Tool(xdotool, {"click", "1"});
}

bool XvfbServer::RequestClose(const XWindow& window) const
{
    return Tool(TestProgramPath("close_window"), {window.id});
}

bool XvfbServer::PressKeys(const std::string& keys) const
{
    return Tool(xdotool, {"key", "--clearmodifiers", keys});
}

bool XvfbServer::DestroyWindow(const XWindow& window) const
{
    // xdotool only queues the request: the window's absence shows that the server carried it out.
    return Tool(xdotool, {"windowclose", window.id}) &&
           WaitUntil([&] { return !Tool(xwininfo, {"-id", window.id}); }, 30);
}

bool XvfbServer::KillClient(const XWindow& window) const
{
    // The server kills the client within the one request, its connection closed with its windows:
    // once the window is gone for another client, the program's connection is closed too.
    return Tool(xdotool, {"windowkill", window.id}) &&
           WaitUntil([&] { return !Tool(xwininfo, {"-id", window.id}); }, 30);
}

bool XvfbServer::CoverAndUncover(const XWindow& window) const
{
    return Tool(TestProgramPath("cover_window"), {window.id});
}
