/*
 * Parses a RESP2 or RESP3 byte stream into Reply values and encodes commands. feed stores bytes;
 * next returns one finished reply, or an empty optional when it needs more. Header lines are read
 * from buffer_, string bodies collect in blob_, and aggregates open frames on stack_. place puts a
 * finished value into the innermost frame and closes frames as they fill, while held_ tracks what
 * the reply has cost against reply_limit_. A protocol error is remembered, and every later call to
 * next returns it.
 */
#include "lib/resp/reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace ql::resp {

namespace {

// A quarter of the range, so that doubling a map's pair count cannot overflow.
constexpr std::int64_t MAX_COUNT = std::numeric_limits<std::int64_t>::max() / 4;
// Below this a declared body is reserved at once; above, once a quarter of it has come.
constexpr std::size_t RESERVE_AT_ONCE = 1U << 20U;

// Whole mebibytes are shortened and the rest is given in bytes: 67108864 becomes "64 Mio", 1500000
// stays "1500000 octets".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1U << 20U) && bytes % (1U << 20U) == 0) {
        return fmt::format("{} Mio", bytes >> 20U);
    }
    return fmt::format("{} octets", bytes);
}

// A RESP integer line: optional sign, at least one digit, nothing else, no overflow.
std::optional<std::int64_t> read_integer(std::string_view text) {
    // from_chars accepts '-' but not '+', so the plus is removed by hand. The check after it
    // refuses "+-5", which would otherwise read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached: "12x" stops after two digits and is refused, as is a number outside
    // 64 bits.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// from_chars also reads "inf" and "nan", so those RESP3 values need no special case. A number too
// large for a double is refused.
std::optional<double> read_double(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Checks the form only, an optional sign and then digits; the number may exceed any integer type
// and is kept as text. A sign alone is refused.
bool is_big_number(std::string_view text) {
    if (text.starts_with('-') || text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The first word of the text: "ERR unknown command" gives "ERR", and a text without a space is
// returned whole. The view points into this Reply and must not outlive it.
std::string_view Reply::error_code() const noexcept {
    const std::string_view all = text;
    return all.substr(0, all.find(' '));
}

// Strips the three-letter format and its colon, so "txt:Hello" gives "Hello". A text without that
// prefix comes back unchanged.
std::string_view Reply::verbatim_text() const noexcept {
    const std::string_view all = text;
    return all.size() >= 4 && all[3] == ':' ? all.substr(4) : all;
}

// The shortcut below is taken only when buffer_ is fully consumed; otherwise older bytes of the
// body still wait there and the new ones would overtake them.
void ReplyParser::feed(std::string_view bytes) {
    if (pending_blob_ && pos_ == buffer_.size() && blob_received_ < pending_size_) {
        // The body of a large bulk string goes straight to its own buffer.
        const std::size_t take = std::min(pending_size_ - blob_received_, bytes.size());
        take_blob(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    // Drops consumed bytes. Clearing costs nothing; erasing moves the remainder, so it waits until
    // at least 64 KiB and half of the buffer are consumed, which keeps the moving in proportion to
    // the bytes read.
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    } else if (pos_ >= 64 * 1024 && pos_ * 2 >= buffer_.size()) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

void ReplyParser::take_blob(std::string_view bytes) {
    blob_received_ += bytes.size();
    // A dropped body is counted but not stored, so the parser still knows where it ends.
    if (blob_dropped_) {
        return;
    }
    // An 8 MiB body is reserved once 2 MiB have come; a length line alone makes the parser set
    // aside no more than 1 MiB.
    if (blob_.capacity() < pending_size_ &&
        (pending_size_ <= RESERVE_AT_ONCE || blob_.size() + bytes.size() >= pending_size_ / 4)) {
        // Enough of the body is here to believe its length: one buffer of its size, so a
        // large value is not copied from buffer to doubled buffer as it grows.
        blob_.reserve(pending_size_);
    }
    blob_.append(bytes);
}

// Adds a cost unless it would pass the limit. The first test keeps the subtraction from wrapping.
// With a limit of 100 and 60 held, 50 more is refused because 60 > 50, while 40 fits exactly.
bool ReplyParser::charge(std::size_t bytes) noexcept {
    if (bytes > reply_limit_ || held_ > reply_limit_ - bytes) {
        return false;
    }
    held_ += bytes;
    return true;
}

// Only the outermost aggregate has an item limit, hence the depth of exactly 1. The answer must
// match the choice place makes later for the same item.
bool ReplyParser::starts_dropped_item() const noexcept {
    return stack_.size() == 1 && (stack_.back().attribute || stack_.back().reply.elements.size() >= top_limit_);
}

// Gives a finished value to the innermost frame and returns true once the whole reply is in done_.
// A frame that gets its last item becomes a value itself and goes round the loop to its parent:
// the final 2 of [[1, 2]] closes the inner array, then the outer one.
bool ReplyParser::place(Reply value) {
    while (true) {
        if (stack_.empty()) {
            done_ = std::move(value);
            held_ = 0;
            item_start_held_ = 0;
            return true;
        }
        Frame& top = stack_.back();
        const bool outer = stack_.size() == 1;
        if (top.attribute || (outer && top.reply.elements.size() >= top_limit_)) {
            // omitted counts the outer items left out by the limit; the contents of an attribute
            // are not among them.
            if (!top.attribute) {
                ++top.reply.omitted;
            }
            if (outer) {
                held_ = item_start_held_;  // a dropped item holds nothing any more
            }
        } else {
            top.reply.elements.push_back(std::move(value));
        }
        // Dropped items count too, because remaining follows what the stream announced and not
        // what was kept.
        if (--top.remaining > 0) {
            return false;
        }
        const bool dropped = top.attribute;
        value = std::move(top.reply);
        stack_.pop_back();
        if (dropped) {
            // An attribute annotates the value after it; that value takes its place.
            if (stack_.empty()) {
                held_ = 0;
            }
            return false;
        }
    }
}

std::expected<std::optional<Reply>, std::string> ReplyParser::next() {
    if (!failed_.empty()) {
        return std::unexpected(failed_);
    }
    const auto fail = [this](std::string why) -> std::expected<std::optional<Reply>, std::string> {
        failed_ = "protocole RESP : " + std::move(why);
        return std::unexpected(failed_);
    };
    const auto too_large = [&] { return fail(fmt::format("réponse de plus de {} refusée", size_text(reply_limit_))); };
    while (true) {
        if (pending_blob_) {
            // The body of a bulk string, taken as it arrives: only received bytes are stored.
            if (blob_received_ < pending_size_) {
                // Bytes that came along with the length line are taken from the buffer first;
                // later ones can go through the shortcut in feed.
                const std::size_t take = std::min(pending_size_ - blob_received_, buffer_.size() - pos_);
                take_blob(std::string_view(buffer_).substr(pos_, take));
                pos_ += take;
                if (blob_received_ < pending_size_) {
                    return std::optional<Reply>{};
                }
            }
            // The closing CRLF may arrive split, so both bytes are awaited before either is
            // checked. A body of length 0 comes straight here.
            if (buffer_.size() - pos_ < 2) {
                return std::optional<Reply>{};
            }
            if (buffer_[pos_] != '\r' || buffer_[pos_ + 1] != '\n') {
                return fail("fin de chaîne attendue");
            }
            pos_ += 2;
            Reply value;
            value.kind = *pending_blob_ == '$' ? Kind::Bulk : (*pending_blob_ == '!' ? Kind::Error : Kind::Verbatim);
            value.text = std::move(blob_);
            blob_ = std::string();
            blob_received_ = 0;
            pending_blob_.reset();
            // A dropped body was never stored, so its format prefix cannot be checked.
            if (value.kind == Kind::Verbatim && !blob_dropped_ && (value.text.size() < 4 || value.text[3] != ':')) {
                return fail("chaîne verbatim sans format");
            }
            blob_dropped_ = false;
            if (place(std::move(value))) {
                auto out = std::move(done_);
                done_.reset();
                return out;
            }
            continue;
        }

        const std::string_view rest = std::string_view(buffer_).substr(pos_);
        if (rest.empty()) {
            return std::optional<Reply>{};
        }
        const char type = rest[0];
        // Status, error and big-number lines are content: as long as the reply may grow.
        const bool content = type == '+' || type == '-' || type == '(';
        // What the limit leaves for the text once the value's fixed cost is taken off, or 0 if
        // even that does not fit; the comparison keeps the subtraction from going below zero.
        const std::size_t room = held_ + VALUE_COST < reply_limit_ ? reply_limit_ - held_ - VALUE_COST : 0;
        const std::size_t limit = content ? room : MAX_LINE;
        // Where the last look for the line's end stopped: a long line is scanned once.
        const auto cr = rest.find('\r', line_scanned_);
        if (cr == std::string_view::npos || cr + 1 >= rest.size()) {
            // The offset counts from pos_, which stays put until the line is complete, so it
            // survives the clean-up in feed. A CR at the very end is looked at again when its next
            // byte is there.
            line_scanned_ = cr == std::string_view::npos ? rest.size() : cr;
            if (rest.size() - 1 > limit) {
                return content ? too_large() : fail("ligne trop longue");
            }
            return std::optional<Reply>{};
        }
        if (rest[cr + 1] != '\n') {
            return fail("retour chariot isolé");
        }
        // The type byte itself is the CR. Without this test, cr - 1 below would wrap around.
        if (cr == 0) {
            return fail("ligne vide");
        }
        if (cr - 1 > limit) {
            return content ? too_large() : fail("ligne trop longue");
        }
        const std::string_view line = rest.substr(1, cr - 1);
        pos_ += cr + 2;
        line_scanned_ = 0;
        // Notes the cost before each item of the outermost aggregate, so that place can go back to
        // it if the item is dropped.
        if (stack_.size() == 1) {
            item_start_held_ = held_;
        }

        Reply value;
        switch (type) {
            case '+':
                value.kind = Kind::Simple;
                value.text = line;
                break;
            case '-':
                value.kind = Kind::Error;
                value.text = line;
                break;
            case ':': {
                const auto n = read_integer(line);
                if (!n) {
                    return fail("entier illisible");
                }
                value.kind = Kind::Integer;
                value.integer = *n;
                break;
            }
            // A default Reply stands for nil, so nothing needs setting; the nil forms of '$' and
            // '*' rely on the same.
            case '_':
                if (!line.empty()) {
                    return fail("nil illisible");
                }
                break;
            case ',': {
                const auto d = read_double(line);
                if (!d) {
                    return fail("nombre illisible");
                }
                value.kind = Kind::Double;
                value.number = *d;
                break;
            }
            case '#':
                if (line != "t" && line != "f") {
                    return fail("booléen illisible");
                }
                value.kind = Kind::Boolean;
                value.integer = line == "t" ? 1 : 0;
                break;
            case '(':
                if (!is_big_number(line)) {
                    return fail("grand nombre illisible");
                }
                value.kind = Kind::BigNumber;
                value.text = line;
                break;
            case '$':
            case '!':
            case '=': {
                const auto n = read_integer(line);
                // Only '$' has the nil length -1; errors and verbatim strings must state a real
                // one.
                if (!n || *n < -1 || (*n == -1 && type != '$')) {
                    return fail("longueur illisible");
                }
                if (*n == -1) {
                    break;  // RESP2 nil bulk
                }
                // An outer item past the item limit is read through without being kept.
                blob_dropped_ = starts_dropped_item();
                const auto size = static_cast<std::uint64_t>(*n);
                // The whole size is charged from the length line, so a value that is too large is
                // refused before its body is read. The comparison before it keeps the sum with
                // VALUE_COST from overflowing.
                if (!blob_dropped_ && (size > SIZE_MAX - VALUE_COST || !charge(VALUE_COST + static_cast<std::size_t>(size)))) {
                    return too_large();
                }
                pending_blob_ = type;
                pending_size_ = static_cast<std::size_t>(size);
                blob_received_ = 0;
                continue;
            }
            case '*':
            case '%':
            case '~':
            case '>':
            case '|': {
                const auto n = read_integer(line);
                if (!n || *n < -1 || *n > MAX_COUNT || (*n == -1 && type != '*')) {
                    return fail("taille illisible");
                }
                if (*n == -1) {
                    break;  // RESP2 nil array
                }
                const Kind kind = type == '*'   ? Kind::Array
                                  : type == '~' ? Kind::Set
                                  : type == '>' ? Kind::Push
                                                : Kind::Map;
                // Maps and attributes announce pairs but hold keys and values as separate
                // elements: "%3" makes a frame that waits for 6.
                const std::int64_t count = (type == '%' || type == '|') ? *n * 2 : *n;
                // An empty aggregate is complete already and is placed like a simple value. A
                // frame with nothing remaining would never be closed correctly, since place counts
                // down after adding an item.
                if (count == 0 && type != '|') {
                    value.kind = kind;
                    break;
                }
                if (count == 0) {
                    continue;  // an empty attribute annotates nothing
                }
                if (stack_.size() >= MAX_DEPTH) {
                    return fail("imbrication trop profonde");
                }
                if (!charge(VALUE_COST)) {
                    return too_large();
                }
                Frame frame;
                frame.reply.kind = kind;
                frame.remaining = count;
                frame.attribute = type == '|';
                stack_.push_back(std::move(frame));
                // The frame stays open and the loop goes on with its first item. If the bytes run
                // out, stack_ keeps the position for the next call.
                continue;
            }
            default:
                return fail(fmt::format("type inconnu 0x{:02x}", static_cast<unsigned char>(type)));
        }
        if (!charge(VALUE_COST + value.text.size())) {
            return too_large();
        }
        if (place(std::move(value))) {
            auto out = std::move(done_);
            done_.reset();
            return out;
        }
    }
}

// Encodes words as an array of bulk strings: {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths are in bytes, so a word may hold anything, line breaks
// included. The text is added to out, which lets several commands share one buffer.
void append_command(std::string& out, const std::vector<std::string>& words) {
    out += fmt::format("*{}\r\n", words.size());
    for (const std::string& word : words) {
        out += fmt::format("${}\r\n", word.size());
        out += word;
        out += "\r\n";
    }
}

std::string encode_command(const std::vector<std::string>& words) {
    std::string out;
    append_command(out, words);
    return out;
}

}  // namespace ql::resp
