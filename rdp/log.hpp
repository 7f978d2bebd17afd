// The library's logging facility: diagnostic events go to one installed sink.
// With no sink installed (the default) events are dropped before any text is
// formatted.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>

namespace rdp::log {

struct Field {
    std::string_view name;
    std::string value;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void event(std::string_view text, std::span<const Field> fields) = 0;
};

namespace detail {
inline std::atomic<Sink*> current_sink{nullptr};
}

// Installs a sink (nullptr removes it). The caller keeps the sink alive while
// it is installed.
inline void set_sink(Sink* sink) {
    detail::current_sink.store(sink, std::memory_order_release);
}

inline bool enabled() {
    return detail::current_sink.load(std::memory_order_acquire) != nullptr;
}

inline void emit(std::string_view text, std::span<const Field> fields = {}) {
    if (Sink* sink = detail::current_sink.load(std::memory_order_acquire)) {
        sink->event(text, fields);
    }
}

// One event with one field. Coroutines use this or an array of their own:
// the compiler mishandles braced lists of temporaries inside them.
inline void emit(std::string_view text, std::string_view name, std::string value) {
    if (Sink* sink = detail::current_sink.load(std::memory_order_acquire)) {
        const Field field{name, std::move(value)};
        sink->event(text, std::span<const Field>(&field, 1));
    }
}

} // namespace rdp::log
