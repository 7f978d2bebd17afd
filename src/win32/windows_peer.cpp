// The viewer peer check on Windows: the IPv4 TCP table with owning process ids
// and the owner's token.
#include "windows_peer.hpp"

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

namespace qhr {

namespace {

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    // A failed close changes nothing for the check: it is dropped.
    ~OwnedHandle() { CloseHandle(handle_); }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class LocalText {
public:
    explicit LocalText(wchar_t* text) : text_(text) {}
    LocalText(const LocalText&) = delete;
    LocalText& operator=(const LocalText&) = delete;
    ~LocalText() { LocalFree(text_); }
    const wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

// Zero-filled and aligned to 8, as the token's structures need.
using TokenBuffer = std::vector<std::uint64_t>;

Result<TokenBuffer> token_information(HANDLE token, TOKEN_INFORMATION_CLASS info_class) {
    DWORD size = 0;
    GetTokenInformation(token, info_class, nullptr, 0, &size);
    if (size == 0) {
        return fail("GetTokenInformation: no size");
    }
    TokenBuffer buffer((std::size_t{size} + 7) / 8);
    if (!GetTokenInformation(token, info_class, buffer.data(), size, &size)) {
        return fail(Error::last_status().context("GetTokenInformation"));
    }
    return buffer;
}

Result<std::string> sid_text(PSID sid) {
    wchar_t* raw = nullptr;
    if (!ConvertSidToStringSidW(sid, &raw)) {
        return fail(Error::last_status().context("ConvertSidToStringSidW"));
    }
    LocalText text(raw);
    int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.get(), -1, nullptr, 0,
                                     nullptr, nullptr);
    if (length <= 0) {
        return fail("ConvertSidToStringSidW: the text is not valid UTF-16");
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.get(), -1, out.data(), length, nullptr,
                        nullptr);
    out.pop_back(); // the terminating NUL
    return out;
}

Result<std::vector<std::pair<std::string, std::uint32_t>>> group_sids(const TOKEN_GROUPS& groups) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    out.reserve(groups.GroupCount);
    for (DWORD i = 0; i < groups.GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& entry = groups.Groups[i];
        out.emplace_back(QHR_TRY(sid_text(entry.Sid)), entry.Attributes);
    }
    return out;
}

Result<TokenIdentity> token_identity(HANDLE token) {
    TokenBuffer user = QHR_TRY(token_information(token, TokenUser));
    TokenIdentity identity;
    identity.user_sid =
        QHR_TRY(sid_text(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
    TokenBuffer groups = QHR_TRY(token_information(token, TokenGroups));
    identity.groups = QHR_TRY(group_sids(*reinterpret_cast<const TOKEN_GROUPS*>(groups.data())));
    return identity;
}

} // namespace

Result<std::vector<TcpRow>> tcp_table() {
    return read_tcp_table([](void* buffer, std::uint32_t* size) -> std::uint32_t {
        DWORD in_out = *size;
        DWORD result = GetExtendedTcpTable(buffer, &in_out, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        *size = in_out;
        return result;
    });
}

Result<TokenIdentity> process_token_info(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr || process == INVALID_HANDLE_VALUE) {
        return fail(Error::last_status().context(fmt::format("OpenProcess {}", pid)));
    }
    HANDLE raw_token = nullptr;
    BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &raw_token);
    DWORD open_error = opened ? 0 : GetLastError();
    CloseHandle(process);
    if (!opened) {
        return fail(Error::status(status_from_os_error(open_error)).context("OpenProcessToken"));
    }
    OwnedHandle token(raw_token);
    return token_identity(token.get());
}

PeerVerdict tcp_peer_check(const asio::ip::tcp::endpoint& peer,
                           const asio::ip::tcp::endpoint& local) {
    return decide_peer(tcp_table(), peer, local, process_token_info, SYSTEM_SID);
}

} // namespace qhr
