#pragma once

// IBus key events (X keysyms and modifier masks) as the input controller sees them.

#include <cstdint>

#include "ControllerKeyEvent.h"

namespace fennow {

ControllerKeyEvent translateIBusKeyEvent(std::uint32_t keyval, std::uint32_t state);

}  // namespace fennow
