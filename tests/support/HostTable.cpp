/*
 * Keeps one process-wide table of test host names, which the HTTP lookup hook reads in place of
 * the system resolver. The constructor fills the table and installs Lookup. A lookup counts its
 * name, may block on a held family until the test calls Release, and then answers only the
 * addresses of the family asked for. The destructor marks the table dead, wakes the held lookups
 * and waits until none is held, so that later lookups find nothing.
 */
#include "tests/support/HostTable.h"

#include "UpdateManager/http/HostLookup.h"

#include <Poco/Net/NetException.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

struct Table
{
    // Guards all below; taken by the test thread and the lookup threads.
    std::mutex mutex;
    // Signalled when `held`, `releases` or `alive` change.
    std::condition_variable changed;
    bool alive = false;
    ScopedHostTable::Names names;
    std::map<std::string, size_t> lookups;
    std::set<int> heldFamilies;
    size_t held = 0;
    uint64_t releases = 0; // a held lookup answers at the first release after it began
};

// Never destroyed: a lookup thread may still be leaving it when the process ends.
Table& TheTable()
{
    static Table* table = new Table;
    return *table;
}

std::vector<Poco::Net::SocketAddress> Lookup(const std::string& host, uint16_t, int family)
{
    Table& table = TheTable();
    std::unique_lock<std::mutex> lock(table.mutex);
    // The count comes before any hold or check, so a late lookup after the table ends is still
    // counted until the next table clears the counts.
    ++table.lookups[host];
    if (table.alive && table.heldFamilies.count(family) != 0) {
        ++table.held;
        table.changed.notify_all();
        // The release count is taken at entry, so a Release made before this lookup began does not
        // free it; only the next one does.
        const uint64_t release = table.releases;
        table.changed.wait(lock, [&] { return table.releases != release || !table.alive; });
        --table.held;
        table.changed.notify_all();
    }
    const auto found = table.names.find(host);
    // A lookup woken by the destructor arrives here with alive false and throws not found.
    if (!table.alive || found == table.names.end())
        throw Poco::Net::HostNotFoundException(host);
    std::vector<Poco::Net::SocketAddress> addresses;
    // Filtering keeps the given order and each address's own port, so a name with two IPv4
    // addresses yields both for AF_INET and throws NoAddressFound for AF_INET6.
    for (const Poco::Net::SocketAddress& address : found->second) {
        if (address.af() == family)
            addresses.push_back(address);
    }
    if (addresses.empty())
        throw Poco::Net::NoAddressFoundException(host);
    return addresses;
}

} // namespace

ScopedHostTable::ScopedHostTable(Names names)
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // The check runs under the lock, so two tables never share the single static state.
    if (table.alive)
        throw std::logic_error("one host table at a time");
    table.alive = true;
    table.names = std::move(names);
    table.lookups.clear();
    table.heldFamilies.clear();
    // Each construction installs the hook and nothing removes it, which is why Lookup must answer
    // not found whenever no table is alive.
    Kelvora::UpdateManager::SetHostLookupForTesting(&Lookup);
}

ScopedHostTable::~ScopedHostTable()
{
    // The stand-in stays: a lookup thread may ask it after this table is gone.
    Table& table = TheTable();
    std::unique_lock<std::mutex> lock(table.mutex);
    // Clearing alive makes every held lookup's wait predicate true, so the wait below lasts only
    // until each woken lookup has decremented held.
    table.alive = false;
    table.names.clear();
    table.changed.notify_all();
    table.changed.wait(lock, [&] { return table.held == 0; });
}

size_t ScopedHostTable::Lookups(const std::string& name) const
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.lookups.find(name);
    return found != table.lookups.end() ? found->second : 0;
}

void ScopedHostTable::Hold(int family)
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.heldFamilies.insert(family);
}

bool ScopedHostTable::WaitForHeld(size_t count, int limitSeconds) const
{
    Table& table = TheTable();
    std::unique_lock<std::mutex> lock(table.mutex);
    return table.changed.wait_for(lock, std::chrono::seconds(limitSeconds), [&] { return table.held >= count; });
}

void ScopedHostTable::Release()
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Clearing the families lets lookups that begin afterwards answer at once; raising releases
    // frees only the lookups already waiting.
    table.heldFamilies.clear();
    ++table.releases;
    table.changed.notify_all();
}

bool Ipv6LoopbackAvailable()
{
    // Binding port 0 on ::1 tests the loopback without taking a fixed port, and the socket is
    // closed right away.
    const Poco::Net::SocketAddress loopback("::1", 0);
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && bind(fd, loopback.addr(), loopback.length()) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}
