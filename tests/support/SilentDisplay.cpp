#include "tests/support/SilentDisplay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace {

// The bytes of an X connection's set-up request before its authorisation strings.
constexpr size_t setupHead = 12;

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

SilentDisplay::SilentDisplay()
{
    for (int number = 1000; number < 2000 && listener < 0; ++number) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        // With the abstract name refused, Xlib tries this file next: it must lead nowhere either.
        if (access(path.c_str(), F_OK) == 0)
            continue;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("cannot make a socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The abstract name: a NUL byte, then the path, without a terminating NUL.
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(fd, 4) == 0) {
            listener = fd;
            display = ":" + std::to_string(number);
        } else {
            close(fd);
        }
    }
    if (listener < 0)
        throw std::runtime_error("no free X display number from 1000 on");
}

SilentDisplay::~SilentDisplay()
{
    Close();
}

bool SilentDisplay::WaitForClient(int limitSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    if (client < 0) {
        if (listener < 0)
            return false;
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, MillisecondsLeft(deadline)) <= 0)
            return false;
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
    }
    size_t received = 0;
    while (received < setupHead) {
        pollfd reading{client, POLLIN, 0};
        if (poll(&reading, 1, MillisecondsLeft(deadline)) <= 0)
            return false;
        char bytes[setupHead];
        const ssize_t n = read(client, bytes, setupHead - received);
        if (n <= 0)
            return false;
        received += static_cast<size_t>(n);
    }
    return true;
}

void SilentDisplay::Close()
{
    // The listener first: a connect that came meanwhile is refused rather than left unanswered.
    if (listener >= 0)
        close(listener);
    listener = -1;
    if (client >= 0)
        close(client);
    client = -1;
}
