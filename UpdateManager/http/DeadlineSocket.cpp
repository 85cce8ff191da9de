#include "UpdateManager/http/DeadlineSocket.h"

#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace Kelvora {
namespace UpdateManager {

POCO_IMPLEMENT_EXCEPTION(TransferStoppedException, Poco::IOException, "The transfer was stopped")

DeadlineSocket::DeadlineSocket(std::chrono::milliseconds waitLimit) : waitLimit(waitLimit) {}

void DeadlineSocket::SetStopCondition(Platform::WakeEvent* event, std::function<bool()> condition)
{
    wake = condition ? event : nullptr;
    stopRequested = wake != nullptr ? std::move(condition) : std::function<bool()>();
}

bool DeadlineSocket::StopRequested() const
{
    return stopRequested && stopRequested();
}

DeadlineSocket::Clock::time_point DeadlineSocket::WaitDeadline() const
{
    const Clock::time_point limit = Clock::now() + waitLimit;
    return deadline ? std::min(limit, *deadline) : limit;
}

void DeadlineSocket::WaitFor(short events, Clock::time_point until)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            throw Poco::TimeoutException(deadline && until == *deadline ? "the request took longer than its time-out"
                                                                         : "no data within the time-out");
        pollfd watched[2] = {{sockfd(), events, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
        const int ready = ::poll(watched, wake != nullptr ? 2 : 1,
                                 static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
        if (ready < 0) {
            // A signal handler ran: wait again for what is left of the same deadline.
            if (errno == EINTR)
                continue;
            error(errno);
        }
        if (wake != nullptr && watched[1].revents != 0) {
            // Drained before the condition is read: a stop that comes after the read signals
            // again, so none is lost, and a stale signal only costs this look.
            wake->Drain();
            if (stopRequested())
                throw TransferStoppedException();
        }
        if (watched[0].revents != 0)
            return;
    }
}

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address)
{
    connect(address, Poco::Timespan());
}

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan&)
{
    const Clock::time_point until = WaitDeadline();
    if (sockfd() == POCO_INVALID_SOCKET)
        init(address.af());
    setBlocking(false);
    try {
        if (::connect(sockfd(), address.addr(), address.length()) != 0) {
            const int failure = errno;
            // A non-blocking connect that a signal interrupts goes on in the background, as one
            // in progress does.
            if (failure != EINPROGRESS && failure != EINTR)
                error(failure, address.toString());
            WaitFor(POLLOUT, until);
            const int refused = socketError();
            if (refused != 0)
                error(refused, address.toString());
        }
    } catch (...) {
        setBlocking(true);
        throw;
    }
    setBlocking(true);
}

int DeadlineSocket::sendBytes(const void* buffer, int length, int flags)
{
    const Clock::time_point until = WaitDeadline();
    const char* next = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        if (sockfd() == POCO_INVALID_SOCKET)
            throw Poco::Net::InvalidSocketException();
        const ssize_t count = ::send(sockfd(), next + sent, static_cast<size_t>(length - sent),
                                     flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<int>(count);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            WaitFor(POLLOUT, until);
        else if (errno != EINTR)
            error(errno);
    }
    return sent;
}

int DeadlineSocket::receiveBytes(void* buffer, int length, int flags)
{
    const Clock::time_point until = WaitDeadline();
    for (;;) {
        if (sockfd() == POCO_INVALID_SOCKET)
            throw Poco::Net::InvalidSocketException();
        const ssize_t count = ::recv(sockfd(), buffer, static_cast<size_t>(std::max(length, 0)), flags | MSG_DONTWAIT);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            WaitFor(POLLIN, until);
        else if (errno != EINTR)
            error(errno);
    }
}

} // namespace UpdateManager
} // namespace Kelvora
