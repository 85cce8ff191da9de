// The HTTP client's TCP socket: every wait of a connect, a send or a receive is one poll bounded
// by its deadline, resumed after a signal with the time left to it, that can also be ended early
// by a stop request. Poco's session connects, writes and reads only through it; used by
// HttpClient alone.
#pragma once

#include "platform/WakeEvent.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

// A wait of the socket ended because its stop condition held.
POCO_DECLARE_EXCEPTION(, TransferStoppedException, Poco::IOException)

class DeadlineSocket : public Poco::Net::StreamSocketImpl
{
public:
    using Clock = std::chrono::steady_clock;

    // How long an address that has not answered yet is tried alone before the next one starts
    // beside it (RFC 8305's connection attempt delay).
    static constexpr std::chrono::milliseconds headStart{250};

    // Each wait ends after `waitLimit` without the awaited readiness.
    explicit DeadlineSocket(std::chrono::milliseconds waitLimit);

    // While set, every wait also ends at `until` (a request bounded as a whole).
    void SetDeadline(std::optional<Clock::time_point> until) { deadline = until; }
    // While set, every wait also watches `wake`; when it is signalled the wait drains it, then asks
    // `stopRequested` and throws TransferStoppedException if that holds, else goes on waiting.
    // `wake` must outlive the setting; null (or an empty function) sets none.
    void SetStopCondition(Platform::WakeEvent* wake, std::function<bool()> stopRequested);
    // Whether the stop condition holds now; false while none is set.
    bool StopRequested() const;

    // Connects to the first address of `host` (HostLookup gives them and their order) that
    // accepts, closing any connection this socket had. The lookup is waited for as any event, and
    // the first addresses start once both families have answered, or HostLookup::resolutionDelay
    // after one gave addresses; a family that answers later adds its addresses to those not
    // started yet, and is waited for once all the others have failed, until
    // HostLookup::lateFamilyLimit after the first answer. The addresses are started in turn: the
    // next one at once when the last is refused or unreachable, and headStart after the last start
    // while those started still wait, which go on beside it. The first to connect is kept and the
    // others are closed. The lookup and every attempt share one wait's time (waitLimit, or less
    // when the deadline is sooner) and the stop condition. Throws Poco::TimeoutException,
    // TransferStoppedException, the Poco::Net exception of a failed lookup, or once every address
    // has failed, that of the first address started that failed.
    void Connect(const std::string& host, uint16_t port);
    // Connects to `address` alone, as Connect does; `timeout` is not used: waitLimit bounds it.
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    void connect(const Poco::Net::SocketAddress& address) override;
    // Sends all `length` bytes; throws as connect does.
    int sendBytes(const void* buffer, int length, int flags) override;
    // Receives what the peer sent, at most `length` bytes; 0 once the peer closed. Throws as
    // connect does.
    int receiveBytes(void* buffer, int length, int flags) override;
    using StreamSocketImpl::receiveBytes;
    using StreamSocketImpl::sendBytes;

private:
    // When a wait that starts now must end: waitLimit from now, or the deadline when that is sooner.
    Clock::time_point WaitDeadline() const;
    // Returns once the socket is ready for `events` (or has an error or a hang-up for the next
    // call to report); throws at `until` or on a stop.
    void WaitFor(short events, Clock::time_point until);
    // Waits until one of `watched` has an event (true) or `until` has passed (false); throws on a
    // stop. A signal only makes it wait again for the time left.
    bool WaitForAny(std::vector<pollfd>& watched, Clock::time_point until);
    // The time-out of a wait that was to end at `until`.
    Poco::TimeoutException TimedOut(Clock::time_point until) const;

    // The thread that drives the client only, like the session that owns this socket.
    const std::chrono::milliseconds waitLimit;
    std::optional<Clock::time_point> deadline;
    Platform::WakeEvent* wake = nullptr;
    std::function<bool()> stopRequested;
    std::vector<pollfd> readiness; // WaitFor's list: the socket, then the wake event
};

} // namespace UpdateManager
} // namespace Kelvora
