// The parts of windows_pipes that are the same on every platform.
#include "windows_pipes.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"

namespace qhr {

bool is_class_id(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// ---- environment -------------------------------------------------------------

namespace {

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

// UTF-8 to UTF-16; a byte that does not begin a valid sequence becomes U+FFFD.
void append_utf16(std::u16string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        bool ok = len != 0 && i + len <= n;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
}

} // namespace

std::string env_name_key(std::string_view name) {
    std::string key(name);
    std::ranges::transform(key, key.begin(), ascii_upper);
    return key;
}

std::optional<EnvPair> split_env_string(std::string_view text) {
    // Per-drive entries such as "=C:=C:\dir" begin with "=": that one is part
    // of the name.
    std::size_t eq = text.empty() ? std::string_view::npos : text.find('=', 1);
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return EnvPair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

EnvPairs env_pairs_of_block(std::u16string_view block) {
    EnvPairs pairs;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find(u'\0', start);
        if (end == std::u16string_view::npos) {
            end = block.size();
        }
        if (end == start) {
            break;
        }
        if (auto pair = split_env_string(utf8_of(block.substr(start, end - start)))) {
            pairs.push_back(std::move(*pair));
        }
        start = end + 1;
    }
    return pairs;
}

std::optional<std::string> find_env(const EnvPairs& pairs, std::string_view name) {
    for (const EnvPair& pair : pairs) {
        if (pair.name.size() != name.size() || pair.value.find('\0') != std::string::npos) {
            continue;
        }
        if (std::ranges::equal(pair.name, name, {}, ascii_upper, ascii_upper)) {
            return pair.value;
        }
    }
    return std::nullopt;
}

EnvPairs helper_environment(const EnvPairs& service, const EnvPairs& user) {
    EnvPairs out;
    for (std::string_view name : SERVICE_ENV_NAMES) {
        if (auto value = find_env(service, name)) {
            out.push_back({std::string(name), std::move(*value)});
        }
    }
    for (std::string_view name : USER_ENV_NAMES) {
        if (auto value = find_env(user, name)) {
            out.push_back({std::string(name), std::move(*value)});
        }
    }
    // Never the user's PATH: only the system's own programs.
    if (auto root = find_env(service, "SystemRoot")) {
        out.push_back({"PATH", *root + "\\System32"});
    }
    std::ranges::stable_sort(out, {}, [](const EnvPair& pair) { return env_name_key(pair.name); });
    return out;
}

std::u16string environment_block(const EnvPairs& pairs) {
    std::u16string block;
    for (const EnvPair& pair : pairs) {
        append_utf16(block, pair.name);
        block += u'=';
        append_utf16(block, pair.value);
        block += u'\0';
    }
    block += u'\0';
    if (pairs.empty()) {
        // An empty block is still two NUL units.
        block += u'\0';
    }
    return block;
}

// ---- pipe names ----------------------------------------------------------------

namespace {

[[noreturn]] void no_hash(const char* what) {
    std::fprintf(stderr, "quorssh-host-rdp: %s failed: no pipe name can be made\n", what);
    std::abort();
}

EVP_MAC* siphash_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac == nullptr) {
        no_hash("EVP_MAC_fetch(SIPHASH)");
    }
    return mac;
}

struct HashKeys {
    bool drawn = false;
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Each hasher takes the thread's key and moves it on, so no two hashers of a
// thread share one.
std::pair<std::uint64_t, std::uint64_t> next_hash_key() {
    thread_local HashKeys keys;
    if (!keys.drawn) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            no_hash("RAND_bytes");
        }
        for (int i = 7; i >= 0; --i) {
            keys.k0 = (keys.k0 << 8) | bytes[i];
            keys.k1 = (keys.k1 << 8) | bytes[8 + i];
        }
        keys.drawn = true;
    }
    auto key = std::pair{keys.k0, keys.k1};
    keys.k0 += 1;
    return key;
}

void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

std::uint64_t sip_hash_1_3(std::uint64_t k0, std::uint64_t k1,
                           std::span<const std::uint8_t> bytes) {
    std::uint8_t key[16];
    put_le(key, k0, 8);
    put_le(key + 8, k1, 8);
    // The MAC's default size of 16 is another function: ask for 8.
    unsigned int size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash_mac());
    if (ctx == nullptr) {
        no_hash("EVP_MAC_CTX_new");
    }
    std::uint8_t out[8] = {};
    std::size_t out_size = 0;
    bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
              EVP_MAC_update(ctx, bytes.data(), bytes.size()) == 1 &&
              EVP_MAC_final(ctx, out, &out_size, sizeof out) == 1 && out_size == sizeof out;
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
        no_hash("SipHash-1-3");
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | out[i];
    }
    return value;
}

std::string unique_pipe_name(std::string_view kind) {
    std::uint8_t seed[4 + 16] = {};
    put_le(seed, current_process_id(), 4);
    auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    // A 16-byte little-endian number; a clock before 1970 counts as 0.
    put_le(seed + 4, nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, 8);
    auto [a0, a1] = next_hash_key();
    std::uint64_t first = sip_hash_1_3(a0, a1, seed);
    auto [b0, b1] = next_hash_key();
    std::uint64_t second = sip_hash_1_3(b0, b1, {});
    return fmt::format("{}{}-{:016x}{:016x}", pipe_name_prefix(), kind, first, second);
}

// ---- the pipe's client -----------------------------------------------------------

bool is_account_sid(std::string_view sid) {
    // Only these characters: nothing in the text can end the access list's
    // entry or add another.
    if (sid.size() < 4 || !sid.starts_with("S-1-")) {
        return false;
    }
    return std::ranges::all_of(
        sid, [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == 'S'; });
}

std::optional<std::string> helper_client_refusal(std::uint32_t client_pid, std::uint32_t helper_pid,
                                                 std::optional<std::uint32_t> client_session,
                                                 std::uint32_t helper_session) {
    if (client_pid != helper_pid) {
        return fmt::format("the pipe was opened by process {}, not the helper ({}): refused",
                           client_pid, helper_pid);
    }
    if (client_session && *client_session != helper_session) {
        return fmt::format("the pipe was opened from session {}, not the helper's ({}): refused",
                           *client_session, helper_session);
    }
    return std::nullopt;
}

} // namespace qhr
