/*
 * Finds this program's own input sources in the listings an InputSourceService gives, and enables
 * them or picks the one to select. Nothing is remembered between calls: every function asks the
 * service it is handed, so an answer is only as fresh as that service. Selecting the picked source
 * is left to the caller.
 */
#include "Companion/Host/InputSourceRules.h"

#include <algorithm>

#include "Companion/HostServices.h"
#include "FennowProtocol/FennowConstants.h"

namespace fennow::InputSourceRules {

std::vector<InputSourceDescription> matchingFennowSources(InputSourceService& service, bool includeAllInstalled) {
    std::vector<InputSourceDescription> ours;
    for (auto& source : service.listInputSources(includeAllInstalled)) {
        if (!source.identifier.empty() && isFennowInputSourceID(source.identifier)) ours.push_back(std::move(source));
    }
    return ours;
}

std::optional<InputSourceDescription> findInputSource(InputSourceService& service, const std::string& identifier,
                                                      bool requireSelectable) {
    for (auto& source : service.listInputSources(true)) {
        if (source.identifier == identifier && (!requireSelectable || source.selectCapable)) return source;
    }
    return std::nullopt;
}

std::optional<InputSourceDescription> findSelectableFennowInputSource(InputSourceService& service) {
    for (auto& source : matchingFennowSources(service, false)) {
        if (source.selectCapable) return source;
    }
    // No enabled source of ours can be selected, so the search widens to installed ones; the
    // result may therefore be a source that is not enabled.
    if (auto mode = findInputSource(service, std::string(FennowConstants::macIMModeID), true)) return mode;
    for (auto& source : matchingFennowSources(service, true)) {
        if (source.selectCapable) return source;
    }
    return std::nullopt;
}

bool isFennowInputMethodEnabled(InputSourceService& service) {
    auto enabled = matchingFennowSources(service, false);
    return std::any_of(enabled.begin(), enabled.end(), [](const auto& s) { return s.selectCapable; });
}

bool enableFennowInputSources(InputSourceService& service) {
    auto installed = matchingFennowSources(service, true);
    // False sorts before true, so with A and C selectable and B not, the order A, B, C becomes B,
    // A, C.
    std::stable_sort(installed.begin(), installed.end(),
                     [](const auto& a, const auto& b) { return !a.selectCapable && b.selectCapable; });
    for (const auto& source : installed) {
        if (source.enableCapable) service.enableInputSource(source.identifier);
    }
    // Listed afresh, so the answer rests on what the service now reports as enabled rather than on
    // the calls above.
    return isFennowInputMethodEnabled(service);
}

}  // namespace fennow::InputSourceRules
