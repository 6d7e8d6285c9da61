// The words of the link queue's LinkState: a link waits for a worker, or one
// is loading it. A free entry's state is empty.
#pragma once

namespace velonix {

inline constexpr char kLinkWait[] = "Wait";
inline constexpr char kLinkLoad[] = "Load";

}  // namespace velonix
