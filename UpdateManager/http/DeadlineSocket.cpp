#include "UpdateManager/http/DeadlineSocket.h"

#include "UpdateManager/http/HostLookup.h"

#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <utility>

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

// The lookup's answers and the connects under way, each on a non-blocking socket of its own, as
// one list to poll: the lookup's event first (fd -1 once it is over), then the sockets, which are
// closed with the list unless taken off it.
struct Attempts
{
    explicit Attempts(int lookupFd) : watched{{lookupFd, POLLIN, 0}} {}
    ~Attempts()
    {
        for (size_t index = first; index < watched.size(); ++index)
            ::close(watched[index].fd);
    }

    bool Empty() const { return watched.size() == first; }
    void LookupOver() { watched.front().fd = -1; }
    void Add(int fd, const Poco::Net::SocketAddress& address, size_t order)
    {
        watched.push_back({fd, POLLOUT, 0});
        tried.push_back({address, order});
    }
    // Takes attempt `index` (first or more) off the list; its socket is then the caller's.
    int Take(size_t index)
    {
        const int fd = watched[index].fd;
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(index));
        tried.erase(tried.begin() + static_cast<std::ptrdiff_t>(index - first));
        return fd;
    }

    static constexpr size_t first = 1; // the index of the first socket in `watched`
    std::vector<pollfd> watched;
    // What each socket connects to, and how many were started before it.
    std::vector<std::pair<Poco::Net::SocketAddress, size_t>> tried;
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
    Connect(address.host().toString(), address.port());
}

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan&)
{
    Connect(address.host().toString(), address.port());
}

void DeadlineSocket::Connect(const std::string& host, uint16_t port)
{
    const Clock::time_point until = WaitDeadline();
    if (sockfd() != POCO_INVALID_SOCKET)
        close();
    HostLookup lookup(host, port);
    Attempts attempts(lookup.Fd());
    // The addresses answered and not started yet, in the order they are tried.
    std::deque<Poco::Net::SocketAddress> pending;
    std::set<Poco::Net::SocketAddress> started;
    std::optional<Poco::Net::SocketAddress::Family> lastStarted;
    int familiesSeen = 0;
    // When the first addresses came.
    std::optional<Clock::time_point> firstAnswer;
    // The failure of the first address that failed in the order started, whenever it failed: the
    // one the caller sees when no address accepts.
    std::exception_ptr firstFailure;
    size_t firstFailed = SIZE_MAX;
    const auto failed = [&](int code, const Poco::Net::SocketAddress& address, size_t order) {
        if (order > firstFailed)
            return;
        firstFailed = order;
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
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        // Drained before the answers are read: one that comes after the read signals again.
        lookup.Drain();
        const HostLookup::Progress answered = lookup.Answered();
        if (answered.families != familiesSeen) {
            // A late family's addresses join those not started yet, and the families alternate
            // from the one that did not go last.
            familiesSeen = answered.families;
            std::vector<Poco::Net::SocketAddress> remaining;
            if (answered.addresses) {
                for (const Poco::Net::SocketAddress& address : lookup.Addresses()) {
                    if (started.count(address) == 0)
                        remaining.push_back(address);
                }
            }
            std::optional<Poco::Net::SocketAddress::Family> next;
            if (lastStarted)
                next = *lastStarted == Poco::Net::SocketAddress::IPv4 ? Poco::Net::SocketAddress::IPv6
                                                                      : Poco::Net::SocketAddress::IPv4;
            const std::vector<Poco::Net::SocketAddress> ordered = ConnectionOrder(remaining, next);
            pending.assign(ordered.begin(), ordered.end());
        }
        const bool lookupOver = answered.families == 2;
        if (lookupOver)
            attempts.LookupOver();
        if (answered.addresses && !firstAnswer)
            firstAnswer = Clock::now();
        const bool mayStart = lookupOver || (firstAnswer && Clock::now() >= *firstAnswer + HostLookup::resolutionDelay);
        while (mayStart && !pending.empty() && (attempts.Empty() || Clock::now() >= nextStart)) {
            const Poco::Net::SocketAddress address = pending.front();
            pending.pop_front();
            started.insert(address);
            lastStarted = address.family();
            const size_t order = started.size() - 1;
            // An address that fails at once hands over to the next at once.
            nextStart = Clock::now();
            const int fd = ::socket(address.af(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                failed(errno, address, order);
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
                attempts.Add(fd, address, order);
                nextStart += headStart;
            } else {
                failed(failure, address, order);
                ::close(fd);
            }
        }
        const bool nothingLeft = attempts.Empty() && pending.empty();
        // Every address so far has failed: a family still awaited may bring more, unless it is so
        // late that its queries are taken for dropped.
        const bool allFailed = nothingLeft && firstFailure;
        const Clock::time_point giveUp =
            firstAnswer ? *firstAnswer + HostLookup::lateFamilyLimit : Clock::time_point::max();
        if (allFailed && Clock::now() >= giveUp)
            std::rethrow_exception(firstFailure);
        if (nothingLeft && lookupOver) {
            if (firstFailure)
                std::rethrow_exception(firstFailure);
            lookup.Addresses(); // throws the lookup's failure
            throw Poco::Net::InvalidAddressException("no address to connect to", host);
        }
        Clock::time_point wakeAt = until;
        if (!mayStart && firstAnswer)
            wakeAt = std::min(wakeAt, *firstAnswer + HostLookup::resolutionDelay);
        if (mayStart && !pending.empty())
            wakeAt = std::min(wakeAt, nextStart);
        if (allFailed)
            wakeAt = std::min(wakeAt, giveUp);
        if (!WaitForAny(attempts.watched, wakeAt)) {
            if (Clock::now() < until)
                continue;
            // Nothing under way, only a family's answer awaited: the failure seen says more.
            if (attempts.Empty() && firstFailure)
                std::rethrow_exception(firstFailure);
            throw TimedOut(until);
        }
        for (size_t index = Attempts::first; index < attempts.watched.size();) {
            if (attempts.watched[index].revents == 0) {
                ++index;
                continue;
            }
            const int result = ConnectResult(attempts.watched[index].fd);
            const auto [address, order] = attempts.tried[index - Attempts::first];
            const int fd = attempts.Take(index);
            if (result == 0) {
                adopt(fd);
                return;
            }
            failed(result, address, order);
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
