// Host names of the tests' own, each with the addresses the test gives it, in place of the
// system's resolver (through the HTTP client's lookup seam): a test gives a name two addresses
// without changing the machine, and holds the answer of a family to stand for a slow resolver.
// For tests of a name whose every address is tried.
#pragma once

#include <Poco/Net/SocketAddress.h>

#include <map>
#include <string>
#include <vector>

class ScopedHostTable
{
public:
    // While it lives, a lookup of one of the names gives its addresses of the family asked for, in
    // the order given, each with its own port (a test server's, a refusing port's): the port the
    // URL names is not used. A family with none is NoAddressFound. Any other name, and from the
    // first table on any name asked for while no table lives (a lookup that a request gave up on
    // may ask late), is not found: no lookup of the process ever leaves it. One table at a time.
    using Names = std::map<std::string, std::vector<Poco::Net::SocketAddress>>;
    explicit ScopedHostTable(Names names);
    // Lets every held lookup go, with its name not found, and returns once none is held.
    ~ScopedHostTable();
    ScopedHostTable(const ScopedHostTable&) = delete;
    ScopedHostTable& operator=(const ScopedHostTable&) = delete;

    // How many lookups of `name` (one per family) were asked so far.
    size_t Lookups(const std::string& name) const;

    // From now on, lookups of `family` (AF_INET or AF_INET6) wait for the next Release (or the
    // table's end) before they answer.
    void Hold(int family);
    // Waits until at least `count` lookups are held; false when they are not after `limitSeconds`.
    bool WaitForHeld(size_t count, int limitSeconds = 60) const;
    // Lets the lookups held now answer, and ends the hold.
    void Release();
};

// Whether a socket can be bound on ::1 (the machine's IPv6 is on).
bool Ipv6LoopbackAvailable();
