#include "tests/support/UnansweredPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

enum class Probe { Connected, Pending, Failed };

// A non-blocking connect to `address`, given `milliseconds` to complete. The socket is kept in
// `fd` when it connected; closed (-1) otherwise.
Probe ConnectWithin(const sockaddr_in& address, int milliseconds, int& fd)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot make a socket");
    Probe probe = Probe::Connected;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        pollfd watched{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS)
            probe = Probe::Failed;
        else if (poll(&watched, 1, milliseconds) == 0)
            probe = Probe::Pending;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            probe = Probe::Failed;
    }
    if (probe != Probe::Connected) {
        close(fd);
        fd = -1;
    }
    return probe;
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
    Probe probe = Probe::Connected;
    for (int attempt = 0; attempt < 16 && probe == Probe::Connected; ++attempt) {
        int fd = -1;
        probe = ConnectWithin(address, 300, fd);
        if (probe == Probe::Connected)
            queued.push_back(fd);
    }
    if (probe == Probe::Pending)
        return;
    // Refused (the system resets connections beyond the queue) or never full.
    for (const int fd : queued)
        close(fd);
    close(listener);
    throw std::runtime_error("no connect to 127.0.0.1 stays pending");
}

UnansweredPort::~UnansweredPort()
{
    for (const int fd : queued)
        close(fd);
    close(listener);
}
