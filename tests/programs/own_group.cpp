// Starts a program as the leader of a new process group, in place of itself (same process), as a
// shell does for a foreground job, and first writes its process number to PID_FILE: a test can
// then send a signal to the whole group, as a terminal's Ctrl+C does, without reaching itself.
//
// Usage: own_group PID_FILE PROGRAM [ARGUMENT ...]
#include <unistd.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "Usage: own_group PID_FILE PROGRAM [ARGUMENT ...]\n");
        return 2;
    }
    if (setpgid(0, 0) != 0) {
        std::perror("own_group: setpgid");
        return 2;
    }
    {
        std::ofstream out(argv[1], std::ios::binary);
        out << getpid() << '\n';
        if (!out) {
            std::fprintf(stderr, "own_group: cannot write %s\n", argv[1]);
            return 2;
        }
    }
    execv(argv[2], argv + 2);
    std::perror("own_group: execv");
    return 2;
}
