#pragma once
// The tray icon: right click opens the menu, a left double click shows the window.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>

#include "base/result.h"

namespace tolvane::shell {

// `show` and `quit` run on the UI thread. Lives for the rest of the process.
Status create_tray(GdkPixbuf* icon, std::function<void()> show, std::function<void()> quit);

}  // namespace tolvane::shell
