// Runs the companion's keyboard-grab probe (the check made before every synthetic key) COUNT times on
// its own X connection and prints "grabbed" or "free" for each.
//
//   fennow-keyboard-grab-probe COUNT
#include <cstdio>
#include <cstdlib>

#include "FennowHost/XTestSyntheticKeyboard.h"

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1;
    fennow::XTestSyntheticKeyboard keyboard;
    if (!keyboard.canPostKeys()) return 2;
    for (int i = 0; i < count; ++i) std::puts(keyboard.isKeyboardGrabbedByAnotherClient() ? "grabbed" : "free");
    return 0;
}
