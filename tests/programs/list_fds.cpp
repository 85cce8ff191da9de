// Writes the numbers of the descriptors it holds open, one per line in ascending order, to
// "<own path>.fds", so a test sees which of its parent's descriptors a started program got.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

int main(int, char** argv)
{
    std::set<int> open;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return 1;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // The listing's own descriptor is no inherited one.
        if (name != "." && name != ".." && std::atoi(name.c_str()) != dirfd(listing))
            open.insert(std::atoi(name.c_str()));
    }
    closedir(listing);
    const std::string path = std::string(argv[0]) + ".fds";
    std::ofstream out(path, std::ios::binary);
    for (const int fd : open)
        out << fd << '\n';
    return out ? 0 : 1;
}
