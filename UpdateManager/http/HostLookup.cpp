/*
 * Resolves a host for a connecting socket by running one getaddrinfo query per family, each on a
 * detached thread. Each thread stores its answer in a Shared block under that block's mutex, then
 * signals a wake event whose descriptor the socket polls. An answer is either addresses or a
 * cloned exception. The caller drains the event, asks Answered how far the lookup has come, and
 * calls Addresses for the addresses so far in connection order, or for the failure. Shared is held
 * through shared_ptr, so a thread that is still running after its HostLookup is destroyed writes
 * into memory that lives until that thread ends. Literal addresses and text that is no name are
 * answered in the constructor, without any thread.
 */
#include "UpdateManager/http/HostLookup.h"

#include "platform/WakeEvent.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace Kelvora {
namespace UpdateManager {

namespace {

// Null selects SystemHostLookup; each lookup thread loads this once.
std::atomic<HostLookupFunction> lookupForTesting{nullptr};

// The slot of each family's answer.
constexpr int ipv6 = 0;
// Addresses reads the ipv4 slot first, for both its addresses and its failure.
constexpr int ipv4 = 1;

// The exception the caller sees for a failed lookup: the ones Poco's own resolver throws.
[[noreturn]] void ThrowLookupError(int code, int systemError, const std::string& host)
{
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

struct HostLookup::Shared
{
    struct Answer
    {
        // Set once the family's answer is stored, whether it holds addresses or a failure;
        // Answered counts these.
        bool given = false;
        std::vector<Poco::Net::SocketAddress> addresses;
        // A copy of its own rather than the thrown object, which the two threads would share.
        std::unique_ptr<Poco::Exception> failure;
    };

    explicit Shared(const std::string& host) : host(host) {}

    // Named in the NoAddressFoundException that Addresses throws when neither slot holds addresses
    // or a failure.
    const std::string host;
    // Guards the answers; taken by the caller's thread and the lookup threads.
    mutable std::mutex mutex;
    Answer answers[2]; // ipv6, ipv4
    // Signalled by a lookup thread once its answer is in.
    Platform::WakeEvent answered;
};

namespace {

// Whether `host` can be a host name at all. One holding a NUL would be looked up as its head only,
// and blanks or other control bytes would let a text such as "127.0.0.1 x" pass for an address and
// stand in the Host header as it is.
bool IsHostText(const std::string& host)
{
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char byte) {
        // Bytes up to and including the blank, and DEL, are refused; bytes of 0x80 and above pass,
        // because of the unsigned cast.
        return static_cast<unsigned char>(byte) <= ' ' || byte == '\x7f';
    });
}

} // namespace

std::vector<Poco::Net::SocketAddress> SystemHostLookup(const std::string& host, uint16_t port, int family)
{
    if (!IsHostText(host))
        throw Poco::Net::HostNotFoundException(host);
    addrinfo hints{};
    // One family per call; the filter below keeps only entries of that family.
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (code != 0)
        ThrowLookupError(code, errno, host);
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::vector<Poco::Net::SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr != nullptr && entry->ai_family == family)
            addresses.emplace_back(entry->ai_addr, entry->ai_addrlen);
    }
    if (addresses.empty())
        throw Poco::Net::NoAddressFoundException(host);
    return addresses;
}

std::vector<Poco::Net::SocketAddress> ConnectionOrder(const std::vector<Poco::Net::SocketAddress>& resolved,
                                                      std::optional<Poco::Net::SocketAddress::Family> firstFamily)
{
    if (resolved.empty())
        return {};
    // Example: [A4, B6, C4] with firstFamily IPv6 gives B6, A4, C4. With firstFamily IPv6 and only
    // IPv4 addresses, the front's family leads instead.
    const bool firstFamilyThere = firstFamily && std::any_of(resolved.begin(), resolved.end(), [&](const auto& address) {
        return address.family() == *firstFamily;
    });
    const Poco::Net::SocketAddress::Family leading = firstFamilyThere ? *firstFamily : resolved.front().family();
    std::deque<Poco::Net::SocketAddress> first;
    std::deque<Poco::Net::SocketAddress> other;
    std::set<Poco::Net::SocketAddress> seen;
    for (const Poco::Net::SocketAddress& address : resolved) {
        if (seen.insert(address).second)
            (address.family() == leading ? first : other).push_back(address);
    }
    std::vector<Poco::Net::SocketAddress> ordered;
    ordered.reserve(first.size() + other.size());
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

HostLookup::HostLookup(const std::string& host, uint16_t port) : shared(std::make_shared<Shared>(host))
{
    Poco::Net::IPAddress literal;
    const bool hostText = IsHostText(host);
    // Invalid text becomes the IPv4 failure, so Addresses rethrows HostNotFoundException; a
    // literal fills the slot of its own family. Both slots are marked given and the event is
    // signalled once, so the first poll already sees both families answered.
    if (!hostText || Poco::Net::IPAddress::tryParse(host, literal)) {
        if (!hostText)
            shared->answers[ipv4].failure = std::make_unique<Poco::Net::HostNotFoundException>(host);
        else
            shared->answers[literal.family() == Poco::Net::IPAddress::IPv6 ? ipv6 : ipv4].addresses.emplace_back(literal, port);
        shared->answers[ipv6].given = true;
        shared->answers[ipv4].given = true;
        shared->answered.Signal();
        return;
    }
    // Each thread gets its own copies of shared, host and port; they are detached, so nothing ever
    // joins them.
    for (const int family : {AF_INET6, AF_INET})
        std::thread(&HostLookup::Ask, shared, host, port, family).detach();
}

HostLookup::~HostLookup() = default;

void HostLookup::Ask(std::shared_ptr<Shared> shared, std::string host, uint16_t port, int family)
{
    // Built outside the lock, so a slow resolver never holds the mutex; given stays true on
    // failure too, so the family still counts as answered.
    Shared::Answer answer;
    answer.given = true;
    try {
        const HostLookupFunction lookup = lookupForTesting.load(std::memory_order_acquire);
        answer.addresses = lookup != nullptr ? lookup(host, port, family) : SystemHostLookup(host, port, family);
    } catch (const Poco::Exception& failure) {
        answer.failure.reset(failure.clone());
    } catch (const std::exception& failure) {
        // Any other standard exception becomes a DNSException carrying its message, so Addresses
        // always rethrows a Poco exception.
        answer.failure = std::make_unique<Poco::Net::DNSException>(failure.what(), host);
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->answers[family == AF_INET6 ? ipv6 : ipv4] = std::move(answer);
    }
    // Signalled only after the answer is stored and the lock is released, so a caller woken here
    // finds the answer in place.
    shared->answered.Signal();
}

int HostLookup::Fd() const
{
    // The constructor and both threads signal this one event, so a single wake can stand for one
    // or two answers; Answered gives the count.
    return shared->answered.Fd();
}

void HostLookup::Drain()
{
    shared->answered.Drain();
}

HostLookup::Progress HostLookup::Answered() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    Progress progress;
    for (const Shared::Answer& answer : shared->answers) {
        // Example: IPv6 failed and IPv4 gave one address, which gives families 2 and addresses
        // true.
        progress.families += answer.given ? 1 : 0;
        progress.addresses = progress.addresses || !answer.addresses.empty();
    }
    return progress;
}

std::vector<Poco::Net::SocketAddress> HostLookup::Addresses() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    // IPv4 goes first, so ConnectionOrder, called without a first family, leads with IPv4 whenever
    // IPv4 gave any. Example: ipv4 [A] and ipv6 [B, C] give A, B, C.
    std::vector<Poco::Net::SocketAddress> resolved = shared->answers[ipv4].addresses;
    resolved.insert(resolved.end(), shared->answers[ipv6].addresses.begin(), shared->answers[ipv6].addresses.end());
    if (!resolved.empty())
        return ConnectionOrder(resolved);
    for (const int slot : {ipv4, ipv6}) {
        // Thrown as a copy made here, under the lock.
        if (shared->answers[slot].failure)
            shared->answers[slot].failure->rethrow();
    }
    // Reached only while neither slot holds addresses or a failure, such as before any answer has
    // come.
    throw Poco::Net::NoAddressFoundException(shared->host);
}

void SetHostLookupForTesting(HostLookupFunction lookup)
{
    // Pairs with the acquire load in Ask.
    lookupForTesting.store(lookup, std::memory_order_release);
}

} // namespace UpdateManager
} // namespace Kelvora
