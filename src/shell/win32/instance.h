#pragma once
// One launcher per user: a named mutex in the session's namespace, named after the user's
// SID. A later copy finds the first one's window, lets it take the foreground, asks it to
// show itself and ends.
#include <windows.h>

#include <string>

#include "base/result.h"

namespace tolvane::shell {

class InstanceGuard {
public:
    // The key both the mutex and the window class are named with: `name` and the user's SID.
    static Result<std::wstring> key(const std::string& name);
    // True when this copy holds the guard (the mutex stays held until the process ends);
    // false when another copy does, after it was asked to show itself.
    static Result<bool> claim(const std::wstring& key);
};

}  // namespace tolvane::shell
