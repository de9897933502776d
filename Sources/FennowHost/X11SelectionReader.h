#pragma once
// Reads another program's X clipboard (the CLIPBOARD selection) over a connection of its own, for a
// worker thread: the owner's answers are awaited in poll() on that connection with one deadline for
// the whole read, so an owner that never answers (stopped, hung) costs the caller the budget and no
// more, and no other connection of the program waits for it.

#include <chrono>
#include <string>

#include "FennowHost/HostClipboard.h"

namespace fennow {

/// The selection's real MIME formats in the order its owner offers them ("type/subtype";
/// `application/x-qt-*` and the X target names are left out, except the text, which comes as
/// "text/plain" in UTF-8 from UTF8_STRING, else from a literal text/plain target, else from STRING).
/// Each format is asked for in turn; large ones arrive in pieces (INCR). A format the owner refuses,
/// or that is not complete by `deadline`, is left out; after the deadline nothing more is asked.
/// Empty without an owner or an X server (`displayName` empty: $DISPLAY).
ClipboardContent readClipboardSelection(const std::string& displayName,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace fennow
