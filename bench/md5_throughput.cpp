// Prints how fast FileMd5Hex digests a file next to md5sum on the same file: the best of a few
// runs each, with the file in the page cache, so the figures compare the digest code alone. Ends
// with 1 when md5sum cannot be run or gives another digest.
// Usage: md5_throughput FILE [RUNS]
#include "UpdateManager/download/FileDigest.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

namespace {

double BestSeconds(int runs, const std::function<void()>& work)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// md5sum started as a shell starts it, found on PATH (Poco's launch does so, unlike the
// installer's process start). The digest it printed; empty when it could not be run or failed.
std::string Md5sumDigest(const std::string& file)
{
    try {
        Poco::Pipe output;
        Poco::ProcessHandle process = Poco::Process::launch("md5sum", {file}, nullptr, &output, nullptr);
        Poco::PipeInputStream stream(output);
        std::string digest;
        stream >> digest;
        stream.ignore(std::numeric_limits<std::streamsize>::max());
        return process.wait() == 0 ? digest : std::string();
    } catch (const Poco::Exception& error) {
        std::fprintf(stderr, "md5sum: %s\n", error.displayText().c_str());
        return std::string();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: md5_throughput FILE [RUNS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const double mib = static_cast<double>(Kelvora::UpdateManager::FileSizeOrZero(file)) / (1024.0 * 1024.0);
    if (mib <= 0) {
        std::fprintf(stderr, "%s is missing or empty\n", file.c_str());
        return 2;
    }

    std::string digest;
    const double ours = BestSeconds(runs, [&] { digest = Kelvora::UpdateManager::FileMd5Hex(file); });
    std::string theirDigest;
    const double theirs = BestSeconds(runs, [&] { theirDigest = Md5sumDigest(file); });
    if (theirDigest.empty()) {
        std::fprintf(stderr, "md5sum failed\n");
        return 1;
    }

    std::printf("FileMd5Hex %s\n", digest.c_str());
    std::printf("md5sum     %s\n", theirDigest.c_str());
    if (digest != theirDigest) {
        std::fprintf(stderr, "the digests differ\n");
        return 1;
    }
    std::printf("FileMd5Hex: %.3f s, %.0f MiB/s\n", ours, mib / ours);
    std::printf("md5sum:     %.3f s, %.0f MiB/s\n", theirs, mib / theirs);
    std::printf("FileMd5Hex throughput / md5sum throughput: %.3f\n", theirs / ours);
    return 0;
}
