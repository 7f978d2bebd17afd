// The viewer peer check on Linux: the connection's row in /proc/net/tcp, the
// processes holding its socket and the holder's effective uid. Root stands
// for SYSTEM; the table's own uid column names the socket's creator, not the
// process holding it now, so it is not used.
#include "windows_peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <set>

namespace qhr {

namespace {

constexpr std::string_view TCP_STATE_ESTABLISHED = "01";

Result<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(Error::last_os().context(path));
    }
    std::string text;
    char chunk[16384];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Error error = Error::last_os().context(path);
            ::close(fd);
            return fail(std::move(error));
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) {
            return out;
        }
        std::size_t end = line.find_first_of(" \t", at);
        out.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        at = end;
    }
}

template <class T> bool parse_number(std::string_view text, int base, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:0CEE": the address is the 32-bit field printed as a number, so its
// octets come out lowest byte first; the port is already in host order.
bool parse_endpoint(std::string_view text, std::array<std::uint8_t, 4>& address,
                    std::uint16_t& port) {
    std::size_t colon = text.find(':');
    std::uint32_t raw = 0;
    if (colon != 8 || !parse_number(text.substr(0, 8), 16, raw) ||
        !parse_number(text.substr(9), 16, port)) {
        return false;
    }
    address = {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
               static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
    return true;
}

struct SocketRow {
    TcpRow row;
    std::uint64_t inode = 0;
};

Result<std::vector<SocketRow>> established_sockets() {
    const std::string path = "/proc/net/tcp";
    std::string text = QHR_TRY(read_proc_file(path));
    std::vector<SocketRow> out;
    std::string_view rest = text;
    for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line_number == 1) {
            continue; // the column heads
        }
        std::vector<std::string_view> fields = words(line);
        if (fields.empty()) {
            continue;
        }
        SocketRow socket;
        if (fields.size() < 10 ||
            !parse_endpoint(fields[1], socket.row.local_address, socket.row.local_port) ||
            !parse_endpoint(fields[2], socket.row.remote_address, socket.row.remote_port) ||
            !parse_number(fields[9], 10, socket.inode)) {
            return failf("{}: line {} could not be read", path, line_number);
        }
        if (fields[3] == TCP_STATE_ESTABLISHED) {
            out.push_back(socket);
        }
    }
    return out;
}

class Directory {
public:
    explicit Directory(const char* path) : dir_(::opendir(path)) {}
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// Every process that holds one of the sockets, by inode. Processes that end
// or cannot be looked into while this runs are passed over: a socket whose
// holder is not seen counts as unowned.
std::map<std::uint64_t, std::vector<std::uint32_t>>
socket_holders(const std::set<std::uint64_t>& inodes) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> holders;
    Directory proc("/proc");
    if (proc.get() == nullptr) {
        return holders;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        std::uint32_t pid = 0;
        if (!parse_number(std::string_view(entry->d_name), 10, pid)) {
            continue;
        }
        std::string fd_path = fmt::format("/proc/{}/fd", pid);
        Directory fds(fd_path.c_str());
        if (fds.get() == nullptr) {
            continue;
        }
        std::set<std::uint64_t> seen; // one process may hold a socket twice
        while (const dirent* fd = ::readdir(fds.get())) {
            char target[64];
            ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, target, sizeof target);
            std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            constexpr std::string_view prefix = "socket:[";
            std::uint64_t inode = 0;
            if (!link.starts_with(prefix) || !link.ends_with(']') ||
                !parse_number(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10,
                              inode)) {
                continue;
            }
            if (inodes.contains(inode) && seen.insert(inode).second) {
                holders[inode].push_back(pid);
            }
        }
    }
    return holders;
}

} // namespace

Result<std::vector<TcpRow>> tcp_table() {
    std::vector<SocketRow> sockets = QHR_TRY(established_sockets());
    std::set<std::uint64_t> inodes;
    for (const SocketRow& socket : sockets) {
        if (socket.inode != 0) {
            inodes.insert(socket.inode);
        }
    }
    std::map<std::uint64_t, std::vector<std::uint32_t>> holders = socket_holders(inodes);
    std::vector<TcpRow> rows;
    for (const SocketRow& socket : sockets) {
        auto found = holders.find(socket.inode);
        if (socket.inode == 0 || found == holders.end()) {
            rows.push_back(socket.row);
            rows.back().pid = 0;
            continue;
        }
        for (std::uint32_t pid : found->second) {
            rows.push_back(socket.row);
            rows.back().pid = pid;
        }
    }
    return rows;
}

Result<TokenIdentity> process_token_info(std::uint32_t pid) {
    std::string path = fmt::format("/proc/{}/status", pid);
    std::string text = QHR_TRY(read_proc_file(path));
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("Uid:")) {
            continue;
        }
        // Real, effective, saved and file-system uids: the effective one decides.
        std::vector<std::string_view> fields = words(line.substr(4));
        std::uint32_t euid = 0;
        if (fields.size() < 2 || !parse_number(fields[1], 10, euid)) {
            break;
        }
        return TokenIdentity{fmt::format("uid {}", euid), {}};
    }
    return failf("{}: no effective uid", path);
}

PeerVerdict tcp_peer_check(const asio::ip::tcp::endpoint& peer,
                           const asio::ip::tcp::endpoint& local) {
    return decide_peer(tcp_table(), peer, local, process_token_info, ROOT_USER);
}

} // namespace qhr
