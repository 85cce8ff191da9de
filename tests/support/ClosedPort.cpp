/*
 * Binds a stream socket to port 0 on `host`, so the system picks a free port, reads the chosen
 * number back with getsockname, and keeps the socket bound without listening until the destructor
 * closes it.
 */
#include "tests/support/ClosedPort.h"

#include <Poco/Net/SocketAddress.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

ClosedPort::ClosedPort(const std::string& host)
{
    const Poco::Net::SocketAddress any(host, 0);
    fd = socket(any.af(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (fd < 0 || bind(fd, any.addr(), any.length()) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot bind a port on " + host);
    }
    number = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&bound), length).port();
}

ClosedPort::~ClosedPort()
{
    close(fd);
}
