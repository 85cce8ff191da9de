#include "tests/support/UnansweredPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// True when a non-blocking connect to `address` completes within `milliseconds`; the socket is
// kept in `fd` (closed, -1, when it did not complete).
bool ConnectsWithin(const sockaddr_in& address, int milliseconds, int& fd)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot make a socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    pollfd watched{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&watched, 1, milliseconds) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
        return true;
    close(fd);
    fd = -1;
    return false;
}

} // namespace

UnansweredPort::UnansweredPort()
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A backlog of 0 holds one connection; those beyond it are dropped while it is not accepted.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener, 0) != 0) {
        if (listener >= 0)
            close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    number = ntohs(address.sin_port);
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = -1;
        if (!ConnectsWithin(address, 300, fd))
            return;
        queued.push_back(fd);
    }
    for (const int fd : queued)
        close(fd);
    close(listener);
    throw std::runtime_error("the listening queue of 127.0.0.1 never filled up");
}

UnansweredPort::~UnansweredPort()
{
    for (const int fd : queued)
        close(fd);
    close(listener);
}
