// Modes whose own code has not landed yet answer with an error.
#include "modes.hpp"

namespace qhr {

namespace {
Error not_built() { return Error("this mode is not built yet"); }
} // namespace

Error run_service(std::uint16_t, const std::optional<std::filesystem::path>&, std::optional<std::uint16_t>) {
    return not_built();
}
Error run_helper(std::span<const OsString>) { return not_built(); }
Result<void> run_windows_service(std::span<const OsString>) { return std::unexpected(not_built()); }
Result<void> run_probe(std::uint16_t, std::uint16_t, const std::optional<OsString>&) {
    return std::unexpected(not_built());
}

} // namespace qhr
