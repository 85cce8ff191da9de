// Takes the lock of the file given (Platform::FileLock), creates "<file>.ready", waits until
// "<file>.release" exists (at most a minute) and exits with 0, letting the lock go with the
// process; exits with 2 when the lock cannot be taken. For tests of locks between processes.
#include "platform/FileLock.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string path = argv[1];
    Platform::FileLock lock;
    if (lock.TryLock(path) != Platform::FileLock::Result::Locked)
        return 2;
    std::ofstream(path + ".ready").put('1');
    const std::string release = path + ".release";
    for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
