#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Platform {

namespace {

int CreateEventFd()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

} // namespace

WakeEvent::WakeEvent() : fd(CreateEventFd()) {}

WakeEvent::~WakeEvent()
{
    ::close(fd);
}

void WakeEvent::Signal()
{
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the descriptor is readable anyway.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeEvent::Drain()
{
    uint64_t count = 0;
    // One read takes the whole counter; EAGAIN means nothing was signalled.
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace Platform
