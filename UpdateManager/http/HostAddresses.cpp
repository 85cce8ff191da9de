/*
 * Turns a host text into the ordered list of TCP addresses a connection tries. A literal address
 * parses to itself. A name goes to the test lookup when one is set, or else to getaddrinfo for
 * both families, and its failure codes become Poco's exceptions. ConnectionOrder then drops
 * repeated addresses and alternates the families. The test lookup is held in an atomic function
 * pointer, so it can be swapped while other threads resolve.
 */
#include "UpdateManager/http/HostAddresses.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <set>

namespace Kelvora {
namespace UpdateManager {

namespace {

// Null selects SystemHostLookup; the release store and acquire load pair the setter with each
// resolving thread.
std::atomic<HostLookup> lookupForTesting{nullptr};

// The exception the caller sees for a failed lookup: the ones Poco's own resolver throws.
[[noreturn]] void ThrowLookupError(int code, int systemError, const std::string& host)
{
    // EAI_SYSTEM carries its cause in errno, which the caller reads right after getaddrinfo
    // returns.
    switch (code) {
    case EAI_AGAIN:
        throw Poco::Net::DNSException("Temporary DNS error while resolving", host);
    case EAI_FAIL:
        throw Poco::Net::DNSException("Non recoverable DNS error while resolving", host);
    case EAI_NODATA:
        throw Poco::Net::NoAddressFoundException(host);
    case EAI_NONAME:
        throw Poco::Net::HostNotFoundException(host);
    case EAI_SYSTEM:
        throw Poco::Net::DNSException(std::strerror(systemError), host);
    default:
        throw Poco::Net::DNSException(gai_strerror(code), host);
    }
}

} // namespace

std::vector<Poco::Net::SocketAddress> SystemHostLookup(const std::string& host, uint16_t port)
{
    // A name with a NUL in it would be looked up as its head only.
    if (host.empty() || host.find('\0') != std::string::npos)
        throw Poco::Net::HostNotFoundException(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: it counts loopback addresses as no configured family, so it would drop
    // localhost's ::1 on a machine whose network has IPv4 only.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The port goes in as decimal text; AI_NUMERICSERV keeps it from being looked up as a service
    // name.
    const int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (code != 0)
        ThrowLookupError(code, errno, host);
    // Frees the list on every exit from here on, including an exception thrown while copying
    // addresses.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::vector<Poco::Net::SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Entries of other families are skipped; if only those came, the check below throws
        // NoAddressFoundException.
        if (entry->ai_addr != nullptr && (entry->ai_family == AF_INET || entry->ai_family == AF_INET6))
            addresses.emplace_back(entry->ai_addr, entry->ai_addrlen);
    }
    if (addresses.empty())
        throw Poco::Net::NoAddressFoundException(host);
    return addresses;
}

std::vector<Poco::Net::SocketAddress> ConnectionOrder(const std::vector<Poco::Net::SocketAddress>& resolved)
{
    std::deque<Poco::Net::SocketAddress> first;
    std::deque<Poco::Net::SocketAddress> other;
    std::set<Poco::Net::SocketAddress> seen;
    for (const Poco::Net::SocketAddress& address : resolved) {
        // The front's family leads; it is only read inside the loop, so an empty input returns an
        // empty list. Example: [A6, B4, A6, C6, D4] gives first [A6, C6] and other [B4, D4], with
        // the repeated A6 dropped.
        if (seen.insert(address).second)
            (address.family() == resolved.front().family() ? first : other).push_back(address);
    }
    std::vector<Poco::Net::SocketAddress> ordered;
    ordered.reserve(first.size() + other.size());
    // Takes one from each family in turn; once one runs out, the other's rest follows in order.
    // Example: [X6, Y6, Z6, W4] becomes X6, W4, Y6, Z6.
    while (!first.empty() || !other.empty()) {
        for (std::deque<Poco::Net::SocketAddress>* family : {&first, &other}) {
            if (!family->empty()) {
                ordered.push_back(family->front());
                family->pop_front();
            }
        }
    }
    return ordered;
}

std::vector<Poco::Net::SocketAddress> HostAddresses(const std::string& host, uint16_t port)
{
    Poco::Net::IPAddress literal;
    // A literal skips the test lookup and the resolver alike.
    if (Poco::Net::IPAddress::tryParse(host, literal))
        return {Poco::Net::SocketAddress(literal, port)};
    // Loaded once per call, so a concurrent SetHostLookupForTesting affects only later calls.
    const HostLookup lookup = lookupForTesting.load(std::memory_order_acquire);
    const std::vector<Poco::Net::SocketAddress> resolved = lookup != nullptr ? lookup(host, port)
                                                                             : SystemHostLookup(host, port);
    // A test lookup may return nothing without throwing; this check keeps callers from ever
    // getting an empty list.
    if (resolved.empty())
        throw Poco::Net::NoAddressFoundException(host);
    return ConnectionOrder(resolved);
}

void SetHostLookupForTesting(HostLookup lookup)
{
    lookupForTesting.store(lookup, std::memory_order_release);
}

} // namespace UpdateManager
} // namespace Kelvora
