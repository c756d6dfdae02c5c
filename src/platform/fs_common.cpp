// Path comparison shared by both platforms: the paths come from the platform's own
// canonical form, so comparing their components exactly is enough.
#include "platform/fs.h"

namespace tolvane::platform {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin(), ib = b.begin();
    auto skip_empty = [](auto& it, const std::filesystem::path& p) {
        while (it != p.end() && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(ia, a);
        skip_empty(ib, b);
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (ia->native() != ib->native()) return false;
        ++ia;
        ++ib;
    }
}

}  // namespace tolvane::platform
