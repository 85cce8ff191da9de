// Prints what the check before an installer runs costs (Installer::IsVerifiedNow: one read of the
// file for its size and MD5 digest, against its ".confirm" file) next to `md5sum` of the same
// file, interleaved in the same run, with the file in the page cache: minimum and median of a
// few runs each and their ratios.
// Usage: verify_before_run FILE [RUNS]   (writes FILE.confirm, removed at the end)
#include "UpdateManager/download/FileDigest.h"
#include "UpdateManager/install/Installer.h"
#include "platform/Process.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace um = Kelvora::UpdateManager;

namespace {

double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: verify_before_run FILE [RUNS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const double mib = static_cast<double>(um::FileSizeOrZero(file)) / (1024.0 * 1024.0);
    if (mib <= 0) {
        std::fprintf(stderr, "%s is missing or empty\n", file.c_str());
        return 2;
    }

    // No versions: the installer is only pointed at the file, as the install thread gets it.
    um::Installer installer("http://127.0.0.1/bench/setup.exe", file, um::ProductStatus::InstallInProgress);
    if (!installer.WriteConfirmFile("")) {
        std::fprintf(stderr, "cannot write %s.confirm\n", file.c_str());
        return 1;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    bool verified = true;
    int md5sumResult = 0;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(Seconds([&] {
            std::string why;
            verified = installer.IsVerifiedNow(why) && verified;
        }));
        // md5sum prints its own digest line.
        theirs.push_back(Seconds([&] { md5sumResult |= Platform::RunProcess("/usr/bin/md5sum", {"md5sum", file}); }));
    }
    boost::system::error_code ignored;
    boost::filesystem::remove(installer.GetConfirmFilePath(), ignored);
    if (!verified || md5sumResult != 0) {
        std::fprintf(stderr, verified ? "md5sum failed\n" : "the check failed on an unchanged file\n");
        return 1;
    }

    const double oursMin = *std::min_element(ours.begin(), ours.end());
    const double theirsMin = *std::min_element(theirs.begin(), theirs.end());
    std::printf("file: %.0f MiB, %d runs each\n", mib, runs);
    std::printf("check before run: min %.3f s (%.0f MiB/s), median %.3f s\n", oursMin, mib / oursMin, Median(ours));
    std::printf("md5sum:           min %.3f s (%.0f MiB/s), median %.3f s\n", theirsMin, mib / theirsMin,
                Median(theirs));
    std::printf("check time / md5sum time: min %.3f, median %.3f\n", oursMin / theirsMin,
                Median(ours) / Median(theirs));
    return 0;
}
