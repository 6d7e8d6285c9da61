// The words of a worker slot's ThreadStatus: a run asked for, under way,
// over, failed, or told to stop.
#pragma once

namespace velonix {

inline constexpr char kThreadStart[] = "START";
inline constexpr char kThreadExecuting[] = "EXECUTING";
inline constexpr char kThreadEnd[] = "END";
inline constexpr char kThreadError[] = "ERROR";
inline constexpr char kThreadExit[] = "EXIT";

}  // namespace velonix
