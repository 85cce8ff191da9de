#include "tests/support/FilePermissionsBound.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

bool RunBoundByFilePermissions(const std::function<void()>& action)
{
    bool dropped = false;
    std::thread bound([&] {
        // The raw system calls: the C library's wrappers would change every thread of the process.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return;
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &header, data) != 0)
            return;
        dropped = true;
        action();
    });
    bound.join();
    return dropped;
}
