#include "platform/InstanceLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace Platform {

namespace {

// Any process may bind any abstract name: the name counts as held only when its holder listens
// and runs as this user, so that another user cannot keep this one's program from running.
bool HeldByThisUser(const sockaddr_un& address, socklen_t length)
{
    FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.IsOpen() || ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return false;
    ucred holder = {};
    socklen_t size = sizeof holder;
    return ::getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 && holder.uid == ::getuid();
}

} // namespace

InstanceLock::Result InstanceLock::TryHold(const std::string& name)
{
    Release();
    if (name.empty() || name.size() > MaxNameLength) {
        errno = name.empty() ? EINVAL : ENAMETOOLONG;
        return Result::Failed;
    }
    // The abstract namespace is the machine's: the user's number keeps users apart.
    const std::string full = std::to_string(::getuid()) + "/" + name;
    sockaddr_un address = {};
    static_assert(1 + 10 + 1 + MaxNameLength <= sizeof address.sun_path, "the NUL, the user and the name fit");
    address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace: no file, freed with the socket.
    std::memcpy(address.sun_path + 1, full.data(), full.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());

    FileDescriptor opened(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!opened.IsOpen())
        return Result::Failed;
    // Listening, so that whoever finds the name taken can ask who holds it.
    if (::bind(opened.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0
        && ::listen(opened.Get(), SOMAXCONN) == 0) {
        socket = std::move(opened);
        return Result::Held;
    }
    int error = errno;
    opened = FileDescriptor();
    if (error == EADDRINUSE && !HeldByThisUser(address, length))
        error = EACCES;
    errno = error;
    return error == EADDRINUSE ? Result::HeldElsewhere : Result::Failed;
}

void InstanceLock::Release()
{
    socket = FileDescriptor();
}

} // namespace Platform
