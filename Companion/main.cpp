#include <cstdio>

#include "FennowBuildConfig.h"

int main() {
    std::printf("TalvixFennow %s\n", FENNOW_VERSION);
    std::printf("The companion's coordinator and tray user interface are not built yet; "
                "the shared modules (protocol, crypto, transport, sync) are.\n");
    return 0;
}
