#pragma once
/// The one door of the core to the console: every diagnostic line and display table goes to the
/// process's standard output stream through these functions. std::cout is looked up at each write, so
/// a caller that swaps its buffer (a test capturing the output) sees every line.
///
/// Whether a diagnostic is printed at all is decided where it is written: most only when the status
/// record's `printout` flag is set, a few always (the cache-resizing lines of calculate, the append
/// overflow line, the parallel-count warning, the line before the settings error). The sink takes no
/// lock: the aperture scans write from several threads at once, and their lines may interleave.
#include <iostream>
#include <string_view>

namespace zolvex::console {

/// The stream itself, for the formatted tables (field widths, precision, their own flushes).
inline std::ostream& stream() {
    return std::cout;
}

/// One diagnostic line: `parts` streamed in order with the stream's current format, then the line end,
/// flushed so that the line is out before whatever follows it (an exception, a long calculation).
template <class... Parts> void line(const Parts&... parts) {
    std::ostream& os = stream();
    (os << ... << parts) << std::endl;
}

/// Text that ends its own lines, written as it is and not flushed (the aperture scans' reports).
inline void text(std::string_view s) {
    stream() << s;
}

} // namespace zolvex::console
