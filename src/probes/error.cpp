/*
 * Renders probe errors as text: cancellation gives a fixed message, and Io prefixes the carried
 * I/O text.
 */
#include "probes/error.h"

namespace cw::probes {

std::string ProbeError::display() const {
    if (code == Code::Cancelled) return "probe was cancelled before the child exited";
    return "io error: " + io.text;
}

std::string FileProbeError::display() const {
    if (code == Code::Cancelled) return "probe cancelled";
    return "io error: " + io.text;
}

}  // namespace cw::probes
