// What a request costs when its host name has several addresses and the first does not accept:
// one HTTP request to the test server by its literal address (the reference), one refused connect
// alone, a name whose one address is the server, a name whose first address refuses and whose
// second is the server, and a name whose first address never answers. Then how long a request
// takes when every address of its name is silent, against the time limit that bounds it. Names
// get their addresses from the tests' host table.
// Prints the minimum, median and maximum of each in milliseconds, and the median's excess over the
// reference.
// Usage: connect_addresses [--quick | ROUNDS]   (--quick: 3 rounds and a 1 s limit for the silent
// name, for smoke runs; default 50 rounds and the 10 s limit)
#include "UpdateManager/http/DeadlineSocket.h"
#include "UpdateManager/http/HttpClient.h"
#include "common/CLog.h"

#include "tests/support/ClosedPort.h"
#include "tests/support/HostTable.h"
#include "tests/support/HttpFetch.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/UnansweredPort.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Kelvora::UpdateManager;
using Poco::Net::SocketAddress;

namespace {

struct Figures
{
    double min;
    double median;
    double max;
};

// Runs `request` `rounds` times and gives the milliseconds each took. Exits with 1 when one's
// outcome is not `expected`.
Figures Measure(int rounds, TransferStatus expected, const std::function<TransferStatus()>& request)
{
    std::vector<double> taken;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const TransferStatus status = request();
        taken.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (status != expected) {
            std::printf("unexpected outcome: transfer status %d\n", static_cast<int>(status));
            std::exit(1);
        }
    }
    std::sort(taken.begin(), taken.end());
    return {taken.front(), taken[taken.size() / 2], taken.back()};
}

void Print(const std::string& name, const Figures& figures, double reference)
{
    std::printf("%-48s %9.2f %9.2f %9.2f %+9.2f\n", name.c_str(), figures.min, figures.median, figures.max,
                figures.median - reference);
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int rounds = quick ? 3 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const std::chrono::milliseconds limit = quick ? std::chrono::seconds(1) : HttpClient::timeout;
    // The log engine announces itself on its first use: before the table rather than inside it.
    Logger()->IsEnabled("bench", 0);

    HttpTestServer server;
    server.SetAnswer("/a", HttpTestAnswer::Text("served"));
    const ClosedPort refusing;
    const UnansweredPort silent;
    std::vector<std::unique_ptr<UnansweredPort>> allSilent;
    std::vector<SocketAddress> allSilentAddresses;
    for (int count = 0; count < 3; ++count) {
        allSilent.push_back(std::make_unique<UnansweredPort>());
        allSilentAddresses.emplace_back("127.0.0.1", allSilent.back()->Number());
    }
    const SocketAddress refused("127.0.0.1", refusing.Number());
    const ScopedHostTable names({{"server.test", {server.Address()}},
                                 {"refused-first.test", {refused, server.Address()}},
                                 {"silent-first.test", {SocketAddress("127.0.0.1", silent.Number()), server.Address()}},
                                 {"all-silent.test", allSilentAddresses}});

    HttpClient client;
    const auto fetch = [&](const std::string& url) { return [&client, url] { return Fetch(client, url).status; }; };
    std::printf("%d round(s); milliseconds per request: min / median / max, and the median's excess over the "
                "reference\n",
                rounds);
    std::printf("%-48s %9s %9s %9s %9s\n", "request", "min", "median", "max", "excess");
    const Figures reference = Measure(rounds, TransferStatus::Complete, fetch(server.Url("/a")));
    Print("one address (reference)", reference, reference.median);
    const Figures refusal = Measure(rounds, TransferStatus::ConnectionFailed, fetch("http://" + refused.toString() + "/a"));
    Print("one refused connect alone", refusal, reference.median);
    const Figures alone = Measure(rounds, TransferStatus::Complete, fetch("http://server.test/a"));
    Print("name: the server alone", alone, reference.median);
    const Figures refusedFirst = Measure(rounds, TransferStatus::Complete, fetch("http://refused-first.test/a"));
    Print("name: refused, then the server", refusedFirst, reference.median);
    Print("name: silent, then the server (head start " + std::to_string(DeadlineSocket::headStart.count()) + " ms)",
          Measure(rounds, TransferStatus::Complete, fetch("http://silent-first.test/a")), reference.median);

    std::printf("a refused first address costs %.3f ms (the name's medians); one refused connect alone %.3f ms\n",
                refusedFirst.median - alone.median, refusal.median);

    HttpClient limited(limit);
    const Figures silentAll = Measure(1, TransferStatus::ConnectionFailed, [&] {
        return Fetch(limited, "http://all-silent.test/a").status;
    });
    std::printf("name: 3 silent addresses, time limit %lld ms: the request ended after %.0f ms (%.3f of the limit)\n",
                static_cast<long long>(limit.count()), silentAll.median,
                silentAll.median / static_cast<double>(limit.count()));
    return 0;
}
