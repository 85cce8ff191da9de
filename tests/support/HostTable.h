// Host names of the tests' own, each with the addresses the test gives it, in place of the
// system's resolver (through the HTTP client's lookup seam): a test gives a name two addresses
// without changing the machine. For tests of a name whose every address is tried.
#pragma once

#include <Poco/Net/SocketAddress.h>

#include <map>
#include <string>
#include <vector>

class ScopedHostTable
{
public:
    // While it lives, a lookup of one of the names gives its addresses in the order given, each
    // with its own port (a test server's, a refusing port's): the port the URL names is not used.
    // Other names go to the system's resolver. One table at a time.
    using Names = std::map<std::string, std::vector<Poco::Net::SocketAddress>>;
    explicit ScopedHostTable(Names names);
    ~ScopedHostTable();
    ScopedHostTable(const ScopedHostTable&) = delete;
    ScopedHostTable& operator=(const ScopedHostTable&) = delete;

    // How many times `name` was looked up so far.
    size_t Lookups(const std::string& name) const;
};

// Whether a socket can be bound on ::1 (the machine's IPv6 is on).
bool Ipv6LoopbackAvailable();
