#include "UpdateManager/http/HostAddresses.h"

#include "tests/support/HostTable.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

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

TEST(HostAddressesTest, FamiliesAlternateFromTheFirstAndEachAddressComesOnce)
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

TEST(HostAddressesTest, ANameIsAskedOfTheLookupAndALiteralAddressOfNone)
{
    const ScopedHostTable names({{"twofold.test", Addresses({"[::1]:81", "[::1]:82", "127.0.0.1:83"})},
                                 {"127.0.0.1", Addresses({"127.0.0.1:9"})},
                                 {"::1", Addresses({"[::1]:9"})}});
    EXPECT_EQ(Texts(HostAddresses("twofold.test", 80)),
              (std::vector<std::string>{"[::1]:81", "127.0.0.1:83", "[::1]:82"}));
    EXPECT_EQ(Texts(HostAddresses("127.0.0.1", 8080)), std::vector<std::string>{"127.0.0.1:8080"});
    EXPECT_EQ(Texts(HostAddresses("::1", 8080)), std::vector<std::string>{"[::1]:8080"});
    EXPECT_EQ(names.Lookups("127.0.0.1"), 0u);
    EXPECT_EQ(names.Lookups("::1"), 0u);
}

// Names the resolver must never be asked for: it would look up only the text before a NUL.
TEST(HostAddressesTest, AnEmptyNameOrOneHoldingANulIsNotFound)
{
    for (const std::string& name : {std::string(), std::string("localhost\0.test", 15)}) {
        SCOPED_TRACE(name.size());
        EXPECT_THROW(HostAddresses(name, 80), Poco::Net::HostNotFoundException);
    }
}

} // namespace
