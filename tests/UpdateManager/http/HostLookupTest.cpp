#include "UpdateManager/http/HostLookup.h"

#include "tests/support/HostTable.h"
#include "tests/support/WaitUntil.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

using namespace Kelvora::UpdateManager;
using Poco::Net::SocketAddress;

namespace {

std::vector<std::string> Texts(const std::vector<SocketAddress>& addresses)
{
    std::vector<std::string> texts;
    for (const SocketAddress& address : addresses)
        texts.push_back(address.toString());
    return texts;
}

std::vector<SocketAddress> Addresses(const std::vector<std::string>& texts)
{
    std::vector<SocketAddress> addresses;
    for (const std::string& text : texts)
        addresses.emplace_back(text);
    return addresses;
}

// The addresses of `host` once both families have answered.
std::vector<std::string> Answer(const std::string& host, uint16_t port)
{
    const HostLookup lookup(host, port);
    EXPECT_TRUE(WaitUntil([&] { return lookup.Answered().families == 2; }));
    return Texts(lookup.Addresses());
}

TEST(HostLookupTest, FamiliesAlternateFromTheFirstAndEachAddressComesOnce)
{
    const struct {
        const char* name;
        std::vector<std::string> resolved;
        std::vector<std::string> tried;
    } cases[] = {
        {"one address", {"10.0.0.1:80"}, {"10.0.0.1:80"}},
        {"one family keeps its order", {"10.0.0.2:80", "10.0.0.1:80"}, {"10.0.0.2:80", "10.0.0.1:80"}},
        {"IPv6 first", {"[2001:db8::1]:80", "[2001:db8::2]:80", "10.0.0.1:80", "10.0.0.2:80"},
         {"[2001:db8::1]:80", "10.0.0.1:80", "[2001:db8::2]:80", "10.0.0.2:80"}},
        {"IPv4 first, the rest of the longer family at the end",
         {"10.0.0.1:80", "[2001:db8::1]:80", "[2001:db8::2]:80", "[2001:db8::3]:80"},
         {"10.0.0.1:80", "[2001:db8::1]:80", "[2001:db8::2]:80", "[2001:db8::3]:80"}},
        {"an address listed twice", {"[::1]:80", "127.0.0.1:80", "[::1]:80", "127.0.0.1:80"},
         {"[::1]:80", "127.0.0.1:80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Texts(ConnectionOrder(Addresses(c.resolved))), c.tried);
    }
}

// What the race tries after an address of one family: the other family first, where it has one.
TEST(HostLookupTest, TheFamilyAskedForGoesFirstWhereThereIsOne)
{
    const std::vector<SocketAddress> both = Addresses({"10.0.0.1:80", "[2001:db8::1]:80", "[2001:db8::2]:80"});
    EXPECT_EQ(Texts(ConnectionOrder(both, SocketAddress::IPv6)),
              (std::vector<std::string>{"[2001:db8::1]:80", "10.0.0.1:80", "[2001:db8::2]:80"}));
    EXPECT_EQ(Texts(ConnectionOrder(both, SocketAddress::IPv4)),
              (std::vector<std::string>{"10.0.0.1:80", "[2001:db8::1]:80", "[2001:db8::2]:80"}));
    EXPECT_EQ(Texts(ConnectionOrder(Addresses({"10.0.0.2:80", "10.0.0.1:80"}), SocketAddress::IPv6)),
              (std::vector<std::string>{"10.0.0.2:80", "10.0.0.1:80"}));
    EXPECT_TRUE(ConnectionOrder({}, SocketAddress::IPv6).empty());
}

TEST(HostLookupTest, ANameIsAskedForBothFamiliesAndALiteralAddressOfNoOne)
{
    const ScopedHostTable names({{"twofold.test", Addresses({"127.0.0.1:83", "[::1]:81", "[::1]:82"})},
                                 {"ipv4.test", Addresses({"127.0.0.1:84"})},
                                 {"127.0.0.1", Addresses({"127.0.0.1:9"})},
                                 {"::1", Addresses({"[::1]:9"})}});
    EXPECT_EQ(Answer("twofold.test", 80), (std::vector<std::string>{"127.0.0.1:83", "[::1]:81", "[::1]:82"}));
    EXPECT_EQ(names.Lookups("twofold.test"), 2u);
    EXPECT_EQ(Answer("ipv4.test", 80), std::vector<std::string>{"127.0.0.1:84"});
    for (const auto& literal : {std::make_pair("127.0.0.1", "127.0.0.1:8080"), std::make_pair("::1", "[::1]:8080")}) {
        SCOPED_TRACE(literal.first);
        const HostLookup lookup(literal.first, 8080);
        EXPECT_EQ(lookup.Answered().families, 2) << "answered at once";
        EXPECT_EQ(Texts(lookup.Addresses()), std::vector<std::string>{literal.second});
        EXPECT_EQ(names.Lookups(literal.first), 0u);
    }
}

TEST(HostLookupTest, ANameWithoutAnAddressGivesTheLookupsFailure)
{
    const ScopedHostTable names({{"empty.test", std::vector<SocketAddress>()}});
    const struct {
        const char* host;
        std::string error;
    } cases[] = {
        {"unknown.test", "Host not found: unknown.test"},
        {"empty.test", "No address found: empty.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const HostLookup lookup(c.host, 80);
        ASSERT_TRUE(WaitUntil([&] { return lookup.Answered().families == 2; }));
        EXPECT_FALSE(lookup.Answered().addresses);
        try {
            lookup.Addresses();
            ADD_FAILURE() << "no failure";
        } catch (const Poco::Net::DNSException& failure) {
            EXPECT_EQ(failure.displayText(), c.error);
        }
    }
}

// The caller may give up on a lookup whose resolver is slow: the lookup's thread then answers
// into state of its own, long after the lookup is gone.
TEST(HostLookupTest, ALookupMayEndBeforeItsResolverAnswers)
{
    ScopedHostTable names({{"slow.test", Addresses({"127.0.0.1:80", "[::1]:80"})}});
    names.Hold(AF_INET);
    names.Hold(AF_INET6);
    {
        const HostLookup lookup("slow.test", 80);
        ASSERT_TRUE(names.WaitForHeld(2));
        EXPECT_EQ(lookup.Answered().families, 0);
    }
    names.Release();
    // A lookup made now answers as usual.
    EXPECT_EQ(Answer("slow.test", 80), (std::vector<std::string>{"127.0.0.1:80", "[::1]:80"}));
}

// Texts that are no host name are not found, and never asked of a resolver: one would look up the
// text before a NUL, and an address parser takes "127.0.0.1 x" for 127.0.0.1, whose request would
// then carry the whole text in its Host header.
TEST(HostLookupTest, AnEmptyNameOrOneHoldingBlanksOrControlsIsNotFound)
{
    const ScopedHostTable names({});
    for (const std::string& name : {std::string(), std::string("localhost\0.test", 15), std::string("127.0.0.1 x.test"),
                                    std::string("127.0.0.1\tx"), std::string("127.0.0.1\r\nX-Injected: 1"),
                                    std::string("::1\x7f")}) {
        SCOPED_TRACE(name);
        for (const int family : {AF_INET, AF_INET6})
            EXPECT_THROW(SystemHostLookup(name, 80, family), Poco::Net::HostNotFoundException);
        const HostLookup lookup(name, 80);
        EXPECT_EQ(lookup.Answered().families, 2) << "answered at once";
        EXPECT_THROW(lookup.Addresses(), Poco::Net::HostNotFoundException);
        EXPECT_EQ(names.Lookups(name), 0u);
    }
}

} // namespace
