// How long each stopping call of the update manager holds its caller while a download waits on a
// server that misbehaves: StopDownload with wait, CleanDownload, a forced LaunchDownload and the
// manager's destruction, for every server behaviour that could hold them (a connect that never
// completes, a server silent before the head or in the body, the head, a chunk-size line or the
// body sent one byte every 3 s), for a resumed download whose transfer is over while the part held
// before it (1 GiB, sparse) is still being digested (a short rest, or a 416 for a whole file), and,
// as the reference measured in the same run, a download that streams at full speed. The goal:
// every call returns within 0.5 s whatever the server does.
// Prints the minimum, median and maximum of each call and behaviour in milliseconds.
// Usage: stop_latency [--quick | ROUNDS]   (--quick: one round and no 416 case, for smoke runs;
// default 5 rounds)
#include "UpdateManager/UpdateManager.h"
#include "common/CLog.h"

#include "tests/support/HoldingAnswers.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateManagerProbe.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvora::UpdateManager;
using namespace std::chrono_literals;

namespace {

const ProductKey key{"ABC", "soft"};
// Large enough that a download streaming at full speed is still running when it is stopped.
const std::string installer(256 * 1024 * 1024, 'i');

// The size of the resumed installer, whose held part a launch digests before it can verify.
const int64_t resumedSize = int64_t(1) << 30;

struct Behaviour
{
    HoldingAnswer holding;
    // Above 0: the download folder holds this many bytes of a resumed installer of resumedSize
    // (with a checksum), which a launch that is not forced resumes.
    int64_t held = 0;
};

// The answer to the range request of a resumed installer holding `held` bytes.
HttpTestAnswer ResumedAnswer(int64_t held)
{
    const std::string total = std::to_string(resumedSize);
    if (held >= resumedSize)
        return HttpTestAnswer::Status(416).Header("Content-Range", "bytes */" + total);
    HttpTestAnswer answer = HttpTestAnswer::Text(std::string(static_cast<size_t>(resumedSize - held), 'r'));
    answer.status = 206;
    return answer.Header("Content-Range",
                         "bytes " + std::to_string(held) + "-" + std::to_string(resumedSize - 1) + "/" + total);
}

// `quick`: one resumed case only, so that a smoke run stays short.
std::vector<Behaviour> Behaviours(bool quick)
{
    std::vector<Behaviour> behaviours{{{"streaming (reference)", HttpTestAnswer::Text(installer)}}};
    for (const HoldingAnswer& holding : HoldingAnswers(installer.substr(0, 100000)))
        behaviours.push_back({holding});
    for (const int64_t held : {resumedSize - 1000, resumedSize}) {
        if (quick && held == resumedSize)
            break;
        const char* name = held < resumedSize ? "resumed: 1 GiB held, 1000 left" : "resumed: 1 GiB held, 416";
        behaviours.push_back({{name, ResumedAnswer(held)}, held});
    }
    return behaviours;
}

struct Call
{
    const char* name;
    std::function<void(std::unique_ptr<UpdateManager>&)> run;
};

const Call calls[] = {
    {"StopDownload(wait)", [](std::unique_ptr<UpdateManager>& manager) { manager->StopDownload(key, true); }},
    {"CleanDownload", [](std::unique_ptr<UpdateManager>& manager) { manager->CleanDownload(key); }},
    {"LaunchDownload(force)", [](std::unique_ptr<UpdateManager>& manager) { manager->LaunchDownload(key, true); }},
    {"destruction", [](std::unique_ptr<UpdateManager>& manager) { manager.reset(); }},
};

// A call still held this long is cut short by stopping the server, which ends every answer it
// holds, so that a run ends whatever the code measured does.
const auto cutAfter = 30s;

struct Held
{
    double milliseconds = 0.0;
    bool running = false; // the download still ran when the call began
    bool cut = false;     // the call was still held after cutAfter
};

// How long `call` held its caller, the download having waited on the server for a while.
Held Measure(const Behaviour& behaviour, const Call& call, HttpTestServer& server,
             const UnansweredPort& unanswered, const TempDir& downloads)
{
    const bool resumed = behaviour.held > 0;
    ReleaseAnswer release;
    release.sku = key.first;
    release.permalink = behaviour.holding.Serve(server, unanswered, "/files/setup.exe");
    release.size = std::to_string(resumed ? resumedSize : static_cast<int64_t>(installer.size()));
    if (resumed) {
        // Not the file's: the digest runs to its end either way.
        release.checksum = std::string(32, '0');
        const boost::filesystem::path partial = downloads.Path() / "setup.exe";
        boost::filesystem::remove(partial);
        { std::ofstream(partial.string(), std::ios::binary); }
        boost::filesystem::resize_file(partial, static_cast<uintmax_t>(behaviour.held));
    }
    server.SetAnswer(ResourcesPath(key.first), HttpTestAnswer::Json(release.Json()));

    auto manager = std::make_unique<UpdateManager>("", server.Url(), platformWindows);
    manager->SetDownloadDir(downloads.String());
    manager->RegisterProduct(key, "0.0");
    // A forced launch would remove the held part.
    if (!manager->LaunchDownload(key, !resumed)) {
        std::fprintf(stderr, "the download of %s could not be launched\n", behaviour.holding.name);
        std::exit(1);
    }
    // Well into its phase; polled as the update window does.
    for (int poll = 0; poll < 6; ++poll) {
        manager->UpdateStates();
        manager->CheckInstallFinished();
        std::this_thread::sleep_for(50ms);
    }
    Held held;
    held.running = manager->IsDownloading(key);
    const auto start = std::chrono::steady_clock::now();
    std::future<void> returned = std::async(std::launch::async, [&] { call.run(manager); });
    if (returned.wait_for(cutAfter) != std::future_status::ready) {
        held.cut = true;
        server.Stop();
    }
    returned.get();
    held.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    manager.reset();
    return held;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int rounds = quick ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const UnansweredPort unanswered;
    const TempDir downloads;
    const std::vector<Behaviour> behaviours = Behaviours(quick);
    // The log engine announces itself on its first use: before the table rather than inside it.
    Logger()->IsEnabled("bench", 0);

    std::printf("%d round(s); milliseconds each call held its caller: min / median / max (goal: 500 at most);\n"
                "'!' marks a call cut short by stopping the server after %lld s, '~' one that met no running "
                "download\n",
                rounds, static_cast<long long>(cutAfter.count()));
    std::printf("%-30s", "server behaviour");
    for (const Call& call : calls)
        std::printf("  %-25s", call.name);
    std::printf("\n");
    double slowest = 0.0;
    for (const Behaviour& behaviour : behaviours) {
        std::printf("%-30s", behaviour.holding.name);
        std::fflush(stdout);
        for (const Call& call : calls) {
            std::vector<double> held;
            char mark = ' ';
            for (int round = 0; round < rounds; ++round) {
                // A server of its own, whose end cuts short the answers it still holds.
                HttpTestServer server;
                const Held one = Measure(behaviour, call, server, unanswered, downloads);
                held.push_back(one.milliseconds);
                mark = one.cut ? '!' : !one.running && mark == ' ' ? '~' : mark;
            }
            std::sort(held.begin(), held.end());
            const double median = held.size() % 2 ? held[held.size() / 2]
                                                  : (held[held.size() / 2 - 1] + held[held.size() / 2]) / 2;
            std::printf(" %c%7.1f / %7.1f / %7.1f", mark, held.front(), median, held.back());
            std::fflush(stdout);
            slowest = std::max(slowest, held.back());
        }
        std::printf("\n");
    }
    std::printf("slowest call: %.1f ms: goal of 500 ms %s\n", slowest, slowest <= 500.0 ? "met" : "NOT met");
    return 0;
}
