#pragma once

// The X clients of one process, found with X-Resource (only src/platform
// includes this).

#include <X11/Xlib.h>

#include <span>
#include <vector>

namespace corvala::x11 {

// The clients (their resource ID bases) of the process that owns `resource`,
// itself first: a program may read the keyboard mapping on a connection other
// than the one that owns its windows. Clients in `ours` are left out. Just the
// owner when the server cannot say (no X-Resource extension, a remote client).
// Makes round trips on `own`.
std::vector<XID> clients_of_process(Display* own, XID resource, std::span<const XID> ours);

}  // namespace corvala::x11
