// The addresses that a connection to a host name tries, in the order it tries them. Used by the
// HTTP client before every request; a name may have several (localhost: 127.0.0.1 and ::1), and
// a server may listen on only one of them.
#pragma once

#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

// Every TCP address of `host` at `port`. A literal address (127.0.0.1, ::1) is the one address,
// asked of no resolver. A name is asked of the system's resolver for both families, loopback ones
// included, whatever families the machine's network has configured; its order (RFC 6724, which
// /etc/gai.conf adjusts) is kept, except that the families then alternate, starting with the
// family of its first address (RFC 8305), and an address listed twice is tried once. Throws the
// Poco::Net exception of the failed lookup (HostNotFoundException for an unknown or empty name,
// DNSException, NoAddressFoundException); never returns an empty list.
std::vector<Poco::Net::SocketAddress> HostAddresses(const std::string& host, uint16_t port);

// The order HostAddresses gives the addresses a lookup returned: families alternate, starting with
// the family of the first, and each address comes once.
std::vector<Poco::Net::SocketAddress> ConnectionOrder(const std::vector<Poco::Net::SocketAddress>& resolved);

// What the system's resolver (getaddrinfo) gives for `host` at `port`, in its order; throws as
// HostAddresses does.
std::vector<Poco::Net::SocketAddress> SystemHostLookup(const std::string& host, uint16_t port);

// Test seam: replaces the system's resolver for names (not for literal addresses) in the whole
// process; nullptr restores it. Safe to call while other threads resolve names.
using HostLookup = std::vector<Poco::Net::SocketAddress> (*)(const std::string& host, uint16_t port);
void SetHostLookupForTesting(HostLookup lookup);

} // namespace UpdateManager
} // namespace Kelvora
