#include "tests/support/HostTable.h"

#include "UpdateManager/http/HostAddresses.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace {

// Guards the table and the counts; taken by the test thread and by every thread that looks up a
// name (download workers, the manager's thread).
std::mutex tableMutex;
ScopedHostTable::Names table;
std::map<std::string, size_t> lookups;

std::vector<Poco::Net::SocketAddress> Lookup(const std::string& host, uint16_t port)
{
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto found = table.find(host);
        if (found != table.end()) {
            ++lookups[host];
            return found->second;
        }
    }
    return Kelvora::UpdateManager::SystemHostLookup(host, port);
}

} // namespace

ScopedHostTable::ScopedHostTable(Names names)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    if (!table.empty())
        throw std::logic_error("one host table at a time");
    table = std::move(names);
    lookups.clear();
    Kelvora::UpdateManager::SetHostLookupForTesting(&Lookup);
}

ScopedHostTable::~ScopedHostTable()
{
    Kelvora::UpdateManager::SetHostLookupForTesting(nullptr);
    std::lock_guard<std::mutex> lock(tableMutex);
    table.clear();
}

size_t ScopedHostTable::Lookups(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(tableMutex);
    const auto found = lookups.find(name);
    return found != lookups.end() ? found->second : 0;
}

bool Ipv6LoopbackAvailable()
{
    const Poco::Net::SocketAddress loopback("::1", 0);
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && bind(fd, loopback.addr(), loopback.length()) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}
