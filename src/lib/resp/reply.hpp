// One RESP2/RESP3 reply value as it came off the wire, and the reply parser that builds
// them from bytes fed in any slices (no I/O of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::resp {

enum class Kind : std::uint8_t {
    Nil,
    Integer,
    Bulk,
    Array,
    Simple,
    Map,  // elements hold key, value, key, value…
    Set,
    Double,
    Boolean,
    Verbatim,  // text holds "fmt:content"
    BigNumber,
    Push,
    Error,  // simple or blob error: text is the whole message, its first word the code
};

struct Reply {
    Kind kind = Kind::Nil;
    std::int64_t integer = 0;  // Integer; Boolean as 0/1
    double number = 0;         // Double
    std::string text;          // Bulk, Simple, Verbatim, BigNumber, Error
    std::vector<Reply> elements;

    [[nodiscard]] bool is_error() const noexcept { return kind == Kind::Error; }
    // The first word of an error reply ("WRONGPASS", "ERR", …).
    [[nodiscard]] std::string_view error_code() const noexcept;
    // The content of a verbatim string without its three-letter format.
    [[nodiscard]] std::string_view verbatim_text() const noexcept;
};

// Feed bytes as they arrive; next() hands out each complete reply. Nothing is reserved from
// a declared length or count before the bytes are there, every read is bounds-checked, and
// nesting is limited, so hostile input costs no more memory than its own size.
class ReplyParser {
public:
    static constexpr std::size_t MAX_DEPTH = 256;
    static constexpr std::size_t MAX_LINE = 64 * 1024;

    void feed(std::string_view bytes);
    // A complete reply, nothing while more bytes are needed, or a protocol error (after
    // which the stream cannot be trusted and the parser stays failed).
    [[nodiscard]] std::expected<std::optional<Reply>, std::string> next();
    // Bytes fed but not yet consumed.
    [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - pos_; }

private:
    struct Frame {
        Reply reply;
        std::int64_t remaining = 0;  // elements still to come
        bool attribute = false;      // attributes are read and dropped
    };
    // Adds a finished value to the open aggregate; true when it completes a top-level reply.
    bool place(Reply value);

    std::string buffer_;
    std::size_t pos_ = 0;
    std::vector<Frame> stack_;
    std::optional<Reply> done_;
    std::optional<char> pending_blob_;  // type byte of a bulk/blob whose body is awaited
    std::string blob_;                   // its bytes received so far
    std::size_t pending_size_ = 0;
    std::string failed_;
};

// "*N\r\n$len\r\nword\r\n…": every word a bulk argument, whatever bytes it holds.
void append_command(std::string& out, const std::vector<std::string>& words);
[[nodiscard]] std::string encode_command(const std::vector<std::string>& words);

}  // namespace ql::resp
