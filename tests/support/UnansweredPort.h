// A port on 127.0.0.1 whose connections never complete: it listens, but its queue of connections
// is full and never accepted, so the kernel drops every further SYN and a connect stays in
// progress until its own time-out. For tests and measurements of a connect that hangs.
#pragma once

#include <cstdint>
#include <vector>

class UnansweredPort
{
public:
    // Throws std::runtime_error when no port can be set up so.
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    uint16_t Number() const { return number; }

private:
    int listener = -1;
    std::vector<int> queued; // the connections that fill the queue
    uint16_t number = 0;
};
