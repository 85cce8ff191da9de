// A wake-up that a thread waits for together with a socket (an event object given to
// WSAWaitForMultipleEvents on Windows; an eventfd here). The download worker's socket waits watch
// it, and the side that stops a download signals it.
#pragma once

namespace Platform {

class WakeEvent
{
public:
    // Throws std::system_error when the event cannot be created.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Any thread: makes the descriptor readable until the next Drain. Never blocks, never throws.
    void Signal();
    // The descriptor to poll for reading (POLLIN); it stays open as long as the object.
    int Fd() const { return fd; }
    // Takes back every signal given so far: the descriptor is no longer readable until the next
    // Signal. Never blocks, never throws.
    void Drain();

private:
    const int fd;
};

} // namespace Platform
