#include "byte_stream.hpp"

namespace qhr {

Result<std::size_t> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::size_t n = QHR_TRY(reader.read(buffer.subspan(done)));
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

Result<void> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        std::size_t n = QHR_TRY(writer.write(bytes));
        if (n == 0) {
            return fail("failed to write whole buffer");
        }
        bytes = bytes.subspan(n);
    }
    return {};
}

} // namespace qhr
