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
    // Items of the top-level aggregate past the reader's item limit: read, counted, dropped.
    std::uint64_t omitted = 0;

    [[nodiscard]] bool is_error() const noexcept { return kind == Kind::Error; }
    // The first word of an error reply ("WRONGPASS", "ERR", …).
    [[nodiscard]] std::string_view error_code() const noexcept;
    // The content of a verbatim string without its three-letter format.
    [[nodiscard]] std::string_view verbatim_text() const noexcept;
};

// Feed bytes as they arrive; next() hands out each complete reply. Nothing is reserved from
// a declared length or count before half of its bytes are there, every read is
// bounds-checked, nesting is limited, and one reply may hold at most a set number of bytes
// (its texts plus a fixed cost per value), so a hostile server cannot make a reply grow
// without bound: past the limit the stream fails with a clear error.
class ReplyParser {
public:
    static constexpr std::size_t MAX_DEPTH = 256;
    // Lines that carry a length, a count or a number; status, error and big-number lines
    // are content and are bounded by the reply limit instead.
    static constexpr std::size_t MAX_LINE = 64 * 1024;
    static constexpr std::size_t DEFAULT_REPLY_LIMIT = std::size_t{1} << 30;
    // What one value costs beside its text.
    static constexpr std::size_t VALUE_COST = sizeof(Reply);

    void feed(std::string_view bytes);
    // The top-level aggregate of the following replies keeps at most `limit` items.
    void set_top_item_limit(std::size_t limit) noexcept { top_limit_ = limit; }
    // One reply (with what it holds) may cost at most `bytes`.
    void set_reply_limit(std::size_t bytes) noexcept { reply_limit_ = bytes; }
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
    // Counts `bytes` against the reply limit; false when they do not fit.
    [[nodiscard]] bool charge(std::size_t bytes) noexcept;
    // True when the value about to start is an outer item past the item limit.
    [[nodiscard]] bool starts_dropped_item() const noexcept;
    // Takes body bytes of the awaited bulk string.
    void take_blob(std::string_view bytes);

    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t line_scanned_ = 0;  // bytes after pos_ already known to hold no CR
    std::vector<Frame> stack_;
    std::optional<Reply> done_;
    std::optional<char> pending_blob_;  // type byte of a bulk/blob whose body is awaited
    std::string blob_;                   // its bytes received so far (none for a dropped item)
    std::size_t blob_received_ = 0;
    bool blob_dropped_ = false;
    std::size_t pending_size_ = 0;
    std::string failed_;
    std::size_t top_limit_ = SIZE_MAX;
    std::size_t reply_limit_ = DEFAULT_REPLY_LIMIT;
    std::size_t held_ = 0;          // cost of the reply being built
    std::size_t item_start_held_ = 0;  // the cost before the outer item being read began
};

// "*N\r\n$len\r\nword\r\n…": every word a bulk argument, whatever bytes it holds.
void append_command(std::string& out, const std::vector<std::string>& words);
[[nodiscard]] std::string encode_command(const std::vector<std::string>& words);

}  // namespace ql::resp
