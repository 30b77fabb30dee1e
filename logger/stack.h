// Stack traces for log lines and for the throw sites of exceptions. Capture takes only the
// return addresses, with the unwinder, on the calling thread, without a lock or an
// allocation; Render names them through one process-wide symboliser (libdw over the debug
// information of the loaded objects, read where needed and kept once, never per thread) whose
// answers are cached per address, with a bound. Both may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>

namespace logger::stack {

// Enough for the deepest paths of this program (a served call is about 30 frames deep).
inline constexpr int kMaxFrames = 64;

// Fills pcs with the calling thread's return addresses, innermost (the caller's) first; gives
// their count.
int Capture(void** pcs, int max);

// The frames in the layout of the "stacktrace" field: each frame's function on one line,
// then a tab and "file:line" (or its address) on the next; inlined calls are frames of their
// own. With skipLogger, the leading frames inside the logger itself are left out.
std::string Render(void* const* pcs, int n, bool skipLogger);

// Capture and Render of the calling thread's stack.
std::string Current(bool skipLogger);

// Reads the debug information now, so that the first line that needs it does not wait.
void WarmUp();

// Addresses with names cached at present (for tests of the bound).
std::size_t CachedAddresses();

}  // namespace logger::stack
