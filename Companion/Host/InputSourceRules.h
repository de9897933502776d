#pragma once
// How the companion finds, selects and enables its own input sources among the desktop's, shared by
// the auto-takeover and the installation status.

#include <optional>
#include <string>
#include <vector>

#include "FennowHost/InputSourceService.h"

namespace fennow::InputSourceRules {

/// Our sources among the enabled ones (or all installed ones), in listing order.
std::vector<InputSourceDescription> matchingFennowSources(InputSourceService& service, bool includeAllInstalled);
/// The first installed source with exactly this identifier (and select-capable, when asked).
std::optional<InputSourceDescription> findInputSource(InputSourceService& service, const std::string& identifier,
                                                      bool requireSelectable);
/// Ours to select: an enabled select-capable one, else the mode source, else any installed select-capable one.
std::optional<InputSourceDescription> findSelectableFennowInputSource(InputSourceService& service);
/// True when one of our enabled sources is select-capable.
bool isFennowInputMethodEnabled(InputSourceService& service);
/// Enables our installed sources (those that cannot be selected first) and answers isFennowInputMethodEnabled.
bool enableFennowInputSources(InputSourceService& service);

}  // namespace fennow::InputSourceRules
