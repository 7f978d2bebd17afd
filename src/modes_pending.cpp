// Modes whose own code has not landed yet answer with an error.
#include "modes.hpp"

namespace qhr {

namespace {
Error not_built() { return Error("this mode is not built yet"); }
} // namespace

Error run_supervisor(std::span<const OsString>) { return not_built(); }

} // namespace qhr
