// What the file operations share on every platform: the fault-injection hook, the
// operation names and the pure path check.
#include <mutex>

#include "platform/files.h"

namespace tolvane::platform::files {

namespace {
std::mutex g_hook_mutex;
AfterOperationHook g_hook;
}  // namespace

const char* op_name(Op op) {
    switch (op) {
        case Op::rename: return "rename";
        case Op::create_directory: return "create_directory";
        case Op::create_file: return "create_file";
        case Op::write: return "write";
        case Op::flush: return "flush";
        case Op::remove_file: return "remove_file";
        case Op::remove_directory: return "remove_directory";
    }
    return "?";
}

void set_after_operation_hook(AfterOperationHook hook) {
    std::lock_guard l(g_hook_mutex);
    g_hook = std::move(hook);
}

void notify_after_operation(Op op, const stdfs::path& p) {
    AfterOperationHook hook;
    {
        std::lock_guard l(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(op, p);
}

bool is_inside(const stdfs::path& inner, const stdfs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

}  // namespace tolvane::platform::files
