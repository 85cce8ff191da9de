// The lookup of the addresses that a connection to a host name tries, in the order it tries them.
// Used by the HTTP client's socket before every request: a name may have several addresses
// (localhost: 127.0.0.1 and ::1), and a server may listen on only one of them. The lookup runs on
// threads of its own, so that the socket waits for it as for any network event, within the
// request's time limit and ended by a stop.
#pragma once

#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

class HostLookup
{
public:
    // How long the answer of one family is waited for once the other's has come with addresses
    // (RFC 8305's resolution delay): a resolver that drops the queries of one family costs that
    // much, not its own time-outs.
    static constexpr std::chrono::milliseconds resolutionDelay{50};
    // How long after one family's answer came with addresses the other's is still waited for once
    // those addresses have all failed. A resolver answers both at once or retries only after
    // seconds, so a family that has not come by then is taken for one whose queries are dropped.
    static constexpr std::chrono::milliseconds lateFamilyLimit{1000};

    // Starts the lookup of `host` for TCP at `port`. A literal address (127.0.0.1, ::1) is the one
    // address, answered at once, and so is a text holding blanks or control bytes, which is no
    // name (not found). A name is asked of the system's resolver once for IPv4 and once for IPv6,
    // each on a thread of its own, loopback addresses included whatever families the machine's
    // network has. Throws std::system_error when no thread or event can be made.
    HostLookup(const std::string& host, uint16_t port);
    // Never waits: a family's lookup that is still running ends on its own thread.
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Readable (POLLIN) once a family has answered since the last Drain.
    int Fd() const;
    void Drain();

    struct Progress
    {
        int families = 0;       // how many of the two have answered
        bool addresses = false; // whether one of them gave an address
    };
    Progress Answered() const;

    // The addresses answered so far, in the order they are tried: IPv4 first, as the client has
    // always tried them, then the families alternate (RFC 8305); each family in its resolver's
    // order, each address once. With none, throws the lookup's failure (the Poco::Net exception of
    // the IPv4 family's, else the IPv6 one's: HostNotFoundException, NoAddressFoundException,
    // DNSException).
    std::vector<Poco::Net::SocketAddress> Addresses() const;

private:
    struct Shared;
    static void Ask(std::shared_ptr<Shared> shared, std::string host, uint16_t port, int family);

    // Shared with the lookup threads, which outlive this object when their resolver is slow.
    std::shared_ptr<Shared> shared;
};

// The order HostLookup::Addresses gives the addresses of a lookup: families alternate, starting
// with `first` when the addresses have one of that family, else with the family of the first
// address, and each address comes once; each family keeps its order.
std::vector<Poco::Net::SocketAddress> ConnectionOrder(
    const std::vector<Poco::Net::SocketAddress>& resolved,
    std::optional<Poco::Net::SocketAddress::Family> first = std::nullopt);

// What the system's resolver (getaddrinfo, without AI_ADDRCONFIG, which would count loopback
// addresses as no configured family and so drop localhost's ::1 on a machine whose network has
// IPv4 only) gives for `host` at `port` in one `family` (AF_INET or AF_INET6), in its order.
// Throws as HostLookup::Addresses does; an empty name, or one holding a NUL, a blank or another
// control byte, is not found.
std::vector<Poco::Net::SocketAddress> SystemHostLookup(const std::string& host, uint16_t port, int family);

// Test seam: replaces the system's resolver for names (not for literal addresses) in the whole
// process; it is called on the lookup's threads, once per family. nullptr restores the system's.
using HostLookupFunction = std::vector<Poco::Net::SocketAddress> (*)(const std::string& host, uint16_t port,
                                                                     int family);
void SetHostLookupForTesting(HostLookupFunction lookup);

} // namespace UpdateManager
} // namespace Kelvora
