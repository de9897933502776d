#pragma once
// Reads another program's X clipboard (the CLIPBOARD selection) over a connection of its own, for a
// worker thread: the owner's answers are awaited in poll() on that connection, each within a time
// limit, so an owner that never answers (stopped, hung) costs the caller that limit and no more, and
// no other connection of the program waits for it.

#include <chrono>
#include <optional>
#include <string>

#include "FennowHost/HostClipboard.h"

namespace fennow {

/// How long the owner may take: its first answer (the formats it offers) is due by `firstAnswer`; each
/// later answer or piece of a large format within `stall` of the one before; the whole read ends by `end`.
struct SelectionReadLimits {
    std::chrono::steady_clock::time_point firstAnswer;
    std::chrono::milliseconds stall;
    std::chrono::steady_clock::time_point end;
};

/// The selection's real MIME formats in the order its owner offers them ("type/subtype";
/// `application/x-qt-*` and the X target names are left out, except the text, which comes as
/// "text/plain" in UTF-8 from UTF8_STRING, else from a literal text/plain target, else from STRING).
/// Each format is asked for in turn; large ones arrive in pieces (INCR); a format the owner refuses is
/// left out. Empty without an owner, an X server (`displayName` empty: $DISPLAY) or an answer by
/// `firstAnswer` (nothing can be read). None when the owner answered but a format did not come in full
/// within the limits: a snapshot without it would lose it.
std::optional<ClipboardContent> readClipboardSelection(const std::string& displayName,
                                                       const SelectionReadLimits& limits);

}  // namespace fennow
