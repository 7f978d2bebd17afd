// The Windows session layer: DLL search, console presence and the COM probe.
#include "windows_pipes.hpp"

#include <windows.h>

#include <objbase.h>
#include <wtsapi32.h>

#include <cstdint>

namespace qhr {

Result<void> harden_dll_search() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        return fail(Error::last_status().context("SetDefaultDllDirectories"));
    }
    return {};
}

bool someone_at_console() {
    DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) {
        return false;
    }
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) {
        return false;
    }
    CloseHandle(token);
    return true;
}

namespace {

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return static_cast<unsigned>(c - 'A' + 10);
}

// The 32 digits read as one 128-bit number, split into the GUID's fields.
GUID class_id_from_text(std::string_view text) {
    std::uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += 1) {
        if (text[i] == '-') {
            continue;
        }
        bytes[n / 2] = static_cast<std::uint8_t>((bytes[n / 2] << 4) | hex_value(text[i]));
        ++n;
    }
    GUID id{};
    id.Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16) |
               (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    id.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    id.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        id.Data4[i] = bytes[8 + i];
    }
    return id;
}

} // namespace

Result<std::string> probe_com_class(std::string_view class_id) {
    if (!is_class_id(class_id)) {
        return failf("not a class id: {}", class_id);
    }
    GUID id = class_id_from_text(class_id);
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IUnknown* object = nullptr;
    HRESULT created = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&object));
    std::uint32_t result = 0;
    if (SUCCEEDED(created) && object != nullptr) {
        object->Release();
    } else {
        result = static_cast<std::uint32_t>(created);
    }
    if (init >= 0) {
        CoUninitialize();
    }
    return fmt::format("0x{:08x}", result);
}

} // namespace qhr
