// The Windows session layer: DLL search, console presence and the COM probe.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace qhr {

// Restricts the search for DLLs loaded later to the system's safe directories.
Result<void> harden_dll_search();

// Whether a user is signed in at the console and this process may take that
// user's token (only SYSTEM may).
bool someone_at_console();

// The text form of a COM class id: 36 bytes, dashes at 8, 13, 18 and 23, hex
// digits elsewhere, no braces.
bool is_class_id(std::string_view text);

// Tries to create an in-process COM object of the class; gives the HRESULT as
// "0x" and eight lower-case hex digits.
Result<std::string> probe_com_class(std::string_view class_id);

} // namespace qhr
