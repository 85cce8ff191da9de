/*
 * Points descriptor 1 at an unlinked temporary file, keeping a duplicate of the old one; Stop
 * restores it once and caches the text that later calls return.
 */
#include "tests/support/StdoutCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

StdoutCapture::StdoutCapture()
{
    // Flushes first, so text buffered before the capture goes to the old output.
    std::fflush(stdout);
    char name[] = "/tmp/stdout-capture-XXXXXX";
    fileFd = mkstemp(name);
    if (fileFd < 0)
        throw std::runtime_error("cannot create a capture file");
    unlink(name);
    savedFd = dup(STDOUT_FILENO);
    dup2(fileFd, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    Stop();
}

std::string StdoutCapture::Written()
{
    if (stopped)
        return text;
    std::fflush(stdout);
    std::string written;
    char chunk[4096];
    ssize_t n = 0;
    // pread leaves the file offset, which descriptor 1 now shares, where writes continue.
    while ((n = pread(fileFd, chunk, sizeof chunk, static_cast<off_t>(written.size()))) > 0)
        written.append(chunk, static_cast<size_t>(n));
    return written;
}

std::string StdoutCapture::Stop()
{
    if (stopped)
        return text;
    stopped = true;
    std::fflush(stdout);
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
    lseek(fileFd, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fileFd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fileFd);
    return text;
}
