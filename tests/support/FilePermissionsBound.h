// Runs test code as file permissions bind an ordinary user, whoever runs the tests: for a root,
// whom they do not bind, on a thread whose effective capabilities lack the overrides.
#pragma once

#include <functional>

// Runs `action` on a thread of its own without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH in its
// effective set (capabilities are per thread), so that a file without read permission cannot be
// opened there even by root; returns once it has ended. False, with `action` not run, when the
// capabilities cannot be changed.
bool RunBoundByFilePermissions(const std::function<void()>& action);
