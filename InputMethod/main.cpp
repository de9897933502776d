#include <cstdio>

#include "FennowBuildConfig.h"

int main() {
    std::printf("TalvixFennowIM %s: the IBus engine front end is not built yet.\n", FENNOW_VERSION);
    return 0;
}
