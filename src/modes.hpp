// The program's six modes, each called from the command line on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/os_string.hpp"

namespace qhr {

// Direct mode: serves this process's own screen; returns only with an error.
Error run_direct(std::uint16_t port);
// The service: serves the screen of a helper in the console user's session.
Error run_service(std::uint16_t port, const std::optional<std::filesystem::path>& credential_file,
                  std::optional<std::uint16_t> attended_seconds);
// The helper in the console user's session; ends only with an error.
Error run_helper(std::span<const OsString> words);
// Keeps a service child running while someone is at the console.
Error run_supervisor(std::span<const OsString> words);
// The process of the Windows service.
Result<void> run_windows_service(std::span<const OsString> words);
// The diagnostic probe.
Result<void> run_probe(std::uint16_t x, std::uint16_t y, const std::optional<OsString>& class_id);

} // namespace qhr
