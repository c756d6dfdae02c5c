#pragma once
// Whether this test program runs under Wine. A skip for something Wine lacks is honest only
// there: on Windows the same answer is the fault the test exists to catch, so it fails.
#include <windows.h>

namespace tolvane::test {

inline bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace tolvane::test
