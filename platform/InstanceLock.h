// A name that one process at a time may hold, let go by the system however the process ends (a
// named mutex on Windows; here an abstract Unix socket bound to the name, which leaves nothing on
// disk). The updater holds one per product, so that a second updater of that product ends at once.
#pragma once

#include "platform/RegularFile.h"

#include <string>

namespace Platform {

class InstanceLock
{
public:
    enum class Result {
        Held,          // held by this object until Release or its destruction
        HeldElsewhere, // another process of this user, or another InstanceLock, holds the name
        Failed,        // errno tells why (ENAMETOOLONG for a name above MaxNameLength bytes;
                       // EACCES when another user's process, or one that does not answer, has it)
    };
    static constexpr size_t MaxNameLength = 90;

    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Lets a name held before go, then asks for `name` without waiting. Names are the user's own,
    // like a session's named mutexes: the user's number is part of the name, and a name that
    // another user's process took is not taken for held (Failed, EACCES), so that nobody else can
    // make it look held. The descriptor that holds it is close-on-exec, so no started program
    // keeps it. Never throws.
    Result TryHold(const std::string& name);
    void Release();
    bool IsHeld() const { return socket.IsOpen(); }

private:
    FileDescriptor socket;
};

} // namespace Platform
