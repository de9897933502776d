#pragma once
// The desktop's keyboard input sources, as the auto-takeover and the installation status need them:
// list them, read and select the current one, enable one, and register an input method's description.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fennow {

struct InputSourceDescription {
    std::string identifier;
    std::string name;
    bool enabled = false;        // in the user's list of input sources
    bool selectCapable = false;  // can be made the current source
    bool enableCapable = false;  // can be added to the user's list
    bool operator==(const InputSourceDescription&) const = default;
};

class InputSourceService {
public:
    virtual ~InputSourceService() = default;
    /// The enabled sources, or every installed one; empty when the service cannot be reached.
    virtual std::vector<InputSourceDescription> listInputSources(bool includeAllInstalled) = 0;
    /// The current keyboard input source; none when it cannot be read.
    virtual std::optional<std::string> currentInputSourceID() = 0;
    /// Selects the source and reads the current one back: true only when it then is the one asked for.
    virtual bool selectInputSource(const std::string& identifier) = 0;
    /// Adds the source to the user's list of input sources; true when it is in the list afterwards.
    virtual bool enableInputSource(const std::string& identifier) = 0;
    /// True when the service answers at all.
    virtual bool isReachable() = 0;
    /// Names the running service; another name after it restarted. None when it cannot be reached or
    /// gives no name.
    virtual std::optional<std::string> serviceInstanceID() { return std::nullopt; }
    /// Runs `work` with the service that really asks the desktop: here and now for a service that
    /// asks it directly, on its worker for one that answers from a worker's picture.
    virtual void performInBackground(std::function<void(InputSourceService&)> work) { work(*this); }
    /// Any thread: the call under way, and every later one, fails at once (the program is stopping).
    virtual void abandonCalls() {}
};

}  // namespace fennow
