#pragma once

// Everything the input method program shares between its IBus engines: the main loop, the
// Pinyin engine and settings, the link to the companion.

#include <memory>

#include "GLibMainLoop.h"
#include "IMKIPCConnection.h"
#include "IMKIPCFennow.h"
#include "SharedIMEEngine.h"

namespace fennow {

struct InputMethodApp {
    GLibMainLoop& loop;
    std::shared_ptr<SharedIMEEngine> shared;
    std::shared_ptr<IMKIPCConnection> connection;
    IMKIPCFennow ipc;
};

}  // namespace fennow
