#include "UpdateManager/http/DeadlineSocket.h"

#include "UpdateManager/http/HostLookup.h"

#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>

namespace Kelvora {
namespace UpdateManager {

POCO_IMPLEMENT_EXCEPTION(TransferStoppedException, Poco::IOException, "The transfer was stopped")

DeadlineSocket::DeadlineSocket(std::chrono::milliseconds waitLimit) : waitLimit(waitLimit)
{
    // A wait on the connection then allocates nothing.
    readiness.reserve(2);
}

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

Poco::TimeoutException DeadlineSocket::TimedOut(Clock::time_point until) const
{
    return Poco::TimeoutException(deadline && until == *deadline ? "the request took longer than its time-out"
                                                                   : "no data within the time-out");
}

bool DeadlineSocket::WaitForAny(std::vector<pollfd>& watched, Clock::time_point until)
{
    // The wake event rides at the end of the list during the wait.
    const size_t count = watched.size();
    if (wake != nullptr)
        watched.push_back({wake->Fd(), POLLIN, 0});
    struct Unwatch
    {
        ~Unwatch() { list.resize(count); }
        std::vector<pollfd>& list;
        const size_t count;
    } const unwatch{watched, count};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        for (pollfd& entry : watched)
            entry.revents = 0;
        const int ready = ::poll(watched.data(), watched.size(),
                                 static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
        if (ready < 0) {
            // A signal handler ran: wait again for what is left of the same deadline.
            if (errno == EINTR)
                continue;
            error(errno);
        }
        if (wake != nullptr && watched.back().revents != 0) {
            // Drained before the condition is read: a stop that comes after the read signals
            // again, so none is lost, and a stale signal only costs this look.
            wake->Drain();
            if (stopRequested())
                throw TransferStoppedException();
        }
        if (std::any_of(watched.begin(), watched.begin() + static_cast<std::ptrdiff_t>(count),
                        [](const pollfd& entry) { return entry.revents != 0; }))
            return true;
    }
}

void DeadlineSocket::WaitFor(short events, Clock::time_point until)
{
    readiness.assign(1, {sockfd(), events, 0});
    if (!WaitForAny(readiness, until))
        throw TimedOut(until);
}

namespace {

// The connects under way, each on a non-blocking socket of its own; the sockets still listed are
// closed with it.
struct Attempts
{
    ~Attempts()
    {
        for (const pollfd& entry : watched)
            ::close(entry.fd);
    }

    void Add(int fd, const Poco::Net::SocketAddress& address)
    {
        watched.push_back({fd, POLLOUT, 0});
        addresses.push_back(&address);
    }
    // Takes attempt `index` off the list; its socket is then the caller's.
    int Take(size_t index)
    {
        const int fd = watched[index].fd;
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(index));
        addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(index));
        return fd;
    }

    std::vector<pollfd> watched;                            // each socket, for its connect's end
    std::vector<const Poco::Net::SocketAddress*> addresses; // what each socket connects to
};

// The outcome of the connect on `fd` once poll reported it: 0 when connected, else its error.
int ConnectResult(int fd)
{
    int result = 0;
    socklen_t length = sizeof result;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) == 0 ? result : errno;
}

} // namespace

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address)
{
    ConnectToFirst({address}, WaitDeadline());
}

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan&)
{
    ConnectToFirst({address}, WaitDeadline());
}

void DeadlineSocket::Connect(const std::string& host, uint16_t port)
{
    const Clock::time_point until = WaitDeadline();
    ConnectToFirst(Resolve(host, port, until), until);
}

std::vector<Poco::Net::SocketAddress> DeadlineSocket::Resolve(const std::string& host, uint16_t port,
                                                              Clock::time_point until)
{
    HostLookup lookup(host, port);
    std::vector<pollfd> watched{{lookup.Fd(), POLLIN, 0}};
    std::optional<Clock::time_point> enough;
    for (;;) {
        // Drained before the answers are read: one that comes after the read signals again.
        lookup.Drain();
        const HostLookup::Progress answered = lookup.Answered();
        if (answered.families == 2)
            break;
        if (answered.addresses && !enough)
            enough = Clock::now() + HostLookup::resolutionDelay;
        if (enough && Clock::now() >= *enough)
            break;
        if (!WaitForAny(watched, enough ? std::min(until, *enough) : until) && Clock::now() >= until)
            throw TimedOut(until);
    }
    return lookup.Addresses();
}

void DeadlineSocket::ConnectToFirst(const std::vector<Poco::Net::SocketAddress>& addresses, Clock::time_point until)
{
    if (sockfd() != POCO_INVALID_SOCKET)
        close();
    if (addresses.empty())
        throw Poco::Net::InvalidAddressException("no address to connect to");

    Attempts attempts;
    // The failure of the first address that failed in the order tried, whenever it failed: the one
    // the caller sees when no address accepts.
    std::exception_ptr firstFailure;
    const Poco::Net::SocketAddress* firstFailed = nullptr;
    const auto failed = [&](int code, const Poco::Net::SocketAddress& address) {
        if (firstFailed != nullptr && firstFailed < &address)
            return;
        firstFailed = &address;
        try {
            error(code, address.toString());
            firstFailure = std::make_exception_ptr(Poco::Net::NetException(address.toString(), code));
        } catch (...) {
            firstFailure = std::current_exception();
        }
    };
    const auto adopt = [this](int fd) {
        reset(fd);
        setBlocking(true);
    };
    size_t next = 0;
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        while (next < addresses.size() && (attempts.watched.empty() || Clock::now() >= nextStart)) {
            const Poco::Net::SocketAddress& address = addresses[next++];
            // An address that fails at once hands over to the next at once.
            nextStart = Clock::now();
            const int fd = ::socket(address.af(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                failed(errno, address);
                continue;
            }
            if (::connect(fd, address.addr(), address.length()) == 0) {
                adopt(fd);
                return;
            }
            const int failure = errno;
            // A non-blocking connect that a signal interrupts goes on in the background, as one
            // in progress does.
            if (failure == EINPROGRESS || failure == EINTR) {
                attempts.Add(fd, address);
                nextStart += headStart;
            } else {
                failed(failure, address);
                ::close(fd);
            }
        }
        if (attempts.watched.empty())
            std::rethrow_exception(firstFailure);
        if (!WaitForAny(attempts.watched, next < addresses.size() ? std::min(until, nextStart) : until)) {
            if (Clock::now() >= until)
                throw TimedOut(until);
            continue;
        }
        for (size_t index = 0; index < attempts.watched.size();) {
            if (attempts.watched[index].revents == 0) {
                ++index;
                continue;
            }
            const int result = ConnectResult(attempts.watched[index].fd);
            const Poco::Net::SocketAddress& address = *attempts.addresses[index];
            const int fd = attempts.Take(index);
            if (result == 0) {
                adopt(fd);
                return;
            }
            failed(result, address);
            ::close(fd);
            // A refusal says nothing would come of waiting: the next address starts at once.
            nextStart = Clock::now();
        }
    }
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
