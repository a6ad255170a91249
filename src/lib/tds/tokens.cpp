/*
 * Cuts the byte stream of a TDS response into typed tokens, pulled one at a time. feed() appends
 * bytes to a buffer and next() parses from pos_ with a Cursor: a complete token moves pos_ past
 * it, while a token cut short leaves pos_ in place and notes in want_ how large the buffer must
 * grow before a retry. Column descriptions are kept in columns_, and the rows that follow are
 * decoded against them, measured first and then converted to text. finish() declares the input
 * over, which turns missing bytes into an error, and an error is returned again by next() until
 * reset().
 */
#include "lib/tds/tokens.hpp"

#include "base/marks.hpp"

#include <fmt/format.h>

#include <limits>

namespace ql::tds {

// The cells lie end to end in text, and ends[i] is where cell i stops. For cells "ab", "" and "c",
// ends is {2, 2, 3}, so cell 2 starts at 2 and is 1 long. An index past the end reads as NULL,
// which is also what a row left empty by skip_rows_ gives. The view points into this row's text
// and must not outlive it.
std::string_view Row::cell(std::size_t i) const noexcept {
    if (i >= ends.size())
        return base::NULL_MARK;
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(start, ends[i] - start);
}

// Copies the fields whatever is_error says, so the caller decides whether a message counts as a
// failure.
TdsError ServerMessage::to_error() const {
    TdsError e;
    e.kind = TdsError::Kind::Server;
    e.message = message;
    e.number = number;
    e.state = state;
    e.severity = severity;
    e.server = server;
    e.procedure = procedure;
    e.line = line;
    return e;
}

namespace {

// The byte that opens a token. Being listed here does not make a token accepted: next() refuses a
// value for which it has no case, such as TOKEN_ALTROW.
enum TokenByte : std::uint8_t {
    TOKEN_ALTMETADATA = 0x88,
    TOKEN_COLMETADATA = 0x81,
    TOKEN_RETURNSTATUS = 0x79,
    TOKEN_DATACLASSIFICATION = 0xA3,
    TOKEN_TABNAME = 0xA4,
    TOKEN_COLINFO = 0xA5,
    TOKEN_ORDER = 0xA9,
    TOKEN_ERROR = 0xAA,
    TOKEN_INFO = 0xAB,
    TOKEN_RETURNVALUE = 0xAC,
    TOKEN_LOGINACK = 0xAD,
    TOKEN_FEATUREEXTACK = 0xAE,
    TOKEN_ROW = 0xD1,
    TOKEN_NBCROW = 0xD2,
    TOKEN_ALTROW = 0xD3,
    TOKEN_ENVCHANGE = 0xE3,
    TOKEN_SESSIONSTATE = 0xE4,
    TOKEN_SSPI = 0xED,
    TOKEN_FEDAUTHINFO = 0xEE,
    TOKEN_DONE = 0xFD,
    TOKEN_DONEPROC = 0xFE,
    TOKEN_DONEINPROC = 0xFF,
};

// These two values stand where a PLP length would, so they must be recognised before the number is
// compared with a size limit.
constexpr std::uint64_t PLP_NULL = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint64_t PLP_UNKNOWN_LENGTH = 0xFFFFFFFFFFFFFFFEull;

}  // namespace

namespace detail {

// Reads little-endian fields from [data, data + size). Running past the end does not
// read: the cursor remembers how many bytes it would have needed ("short") and every
// later read gives zeros, so parsing code stays linear and checks ok() at its end.
// A bounded cursor covers a token body whose length was declared: running past its end
// is then a malformed token, not a lack of bytes.
class Cursor {
public:
    // size and pos are both indexes from data, not from each other: size is the end of the
    // readable range, even for a cursor that starts in the middle.
    Cursor(const std::uint8_t* data, std::size_t size, std::size_t pos, bool bounded = false) noexcept
        : data_(data), size_(size), pos_(pos), bounded_(bounded) {}

    [[nodiscard]] bool ok() const noexcept { return !short_ && error_.empty(); }
    [[nodiscard]] bool is_short() const noexcept { return short_; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] std::size_t want() const noexcept { return want_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return size_ - pos_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }

    // The first failure is kept. After a short read nothing is recorded, because the zeros handed
    // out from then on could look malformed when the bytes merely have not arrived.
    void fail(std::string message) {
        if (error_.empty() && !short_)
            error_ = std::move(message);
    }

    bool need(std::size_t n) {
        if (!ok())
            return false;
        // Compares by subtraction so that a huge n cannot wrap pos_ + n.
        if (size_ - pos_ >= n)
            return true;
        if (bounded_) {
            fail("TDS : contenu d’un jeton plus long que sa longueur annoncée");
        } else {
            short_ = true;
            // An absolute buffer size, not a count of missing bytes: with 12 bytes held and pos_
            // at 10, a 4-byte read asks for 14.
            want_ = pos_ + n;
        }
        return false;
    }

    // The lowest byte comes first, so 34 12 gives 0x1234. On failure nothing is consumed and the
    // result is 0, which only ok() can tell from a real zero.
    std::uint64_t le(std::size_t n) {
        if (!need(n))
            return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
        pos_ += n;
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }

    // Gives a view into the underlying bytes, not a copy, so it lasts only while that buffer is
    // unchanged. An empty span may mean a failure or simply n = 0; ok() separates the two.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!need(n))
            return {};
        const std::span<const std::uint8_t> s(data_ + pos_, n);
        pos_ += n;
        return s;
    }
    void skip(std::size_t n) { (void)bytes(n); }
    // Goes back (or on) to `pos` of the same bytes, to go on where an earlier read stopped.
    void seek(std::size_t pos) noexcept { pos_ = pos; }

    // A text of `units` UTF-16 code units.
    std::string utf16(std::size_t units) {
        std::string out;
        if (const auto b = bytes(units * 2); ok())
            append_utf16le(b, out);
        return out;
    }
    // The length prefix counts UTF-16 units, not bytes: a prefix of 3 is followed by 6 bytes.
    std::string b_varchar() { return utf16(u8()); }
    std::string us_varchar() { return utf16(u16()); }

    // The body of a token whose length was read just before: a bounded cursor over it.
    std::optional<Cursor> body(std::size_t length) {
        // The check runs on the outer cursor, so a body that has not fully arrived makes the outer
        // one short. Once it is there, the outer cursor steps over all of it, and whatever the
        // inner cursor leaves unread is ignored. The inner cursor keeps the same absolute
        // positions.
        if (!need(length))
            return std::nullopt;
        Cursor inner(data_, pos_ + length, pos_, true);
        pos_ += length;
        return inner;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
    bool bounded_;
    bool short_ = false;
    std::size_t want_ = 0;
    std::string error_;
};

}  // namespace detail

namespace {

using detail::Cursor;

Collation read_collation(Cursor& c) {
    Collation col;
    col.info = c.u32();
    col.sort_id = c.u8();
    return col;
}

// TYPE_INFO: the type byte and what that type declares (length, precision and scale,
// collation, schema names).
TypeInfo read_type_info(Cursor& c) {
    TypeInfo t;
    const std::uint8_t code = c.u8();
    // Without this, the zero from a short read would be judged as a type code.
    if (!c.ok())
        return t;
    if (!is_type_code(code)) {
        c.fail(fmt::format("TDS : type de données inconnu 0x{:02X}", code));
        return t;
    }
    t.code = static_cast<TypeCode>(code);
    switch (t.code) {
        case TypeCode::Guid:
        case TypeCode::Intn:
        case TypeCode::Bitn:
        case TypeCode::Floatn:
        case TypeCode::Moneyn:
        case TypeCode::Datetimen:
            t.max_length = c.u8();
            break;
        case TypeCode::Decimaln:
        case TypeCode::Numericn:
            t.max_length = c.u8();
            t.precision = c.u8();
            t.scale = c.u8();
            break;
        case TypeCode::Timen:
        case TypeCode::Datetime2:
        case TypeCode::DatetimeOffsetn:
            t.scale = c.u8();
            if (c.ok() && t.scale > 7)
                c.fail(fmt::format("TDS : échelle de temps {} invalide", t.scale));
            break;
        case TypeCode::BigVarBin:
        case TypeCode::BigBinary:
            t.max_length = c.u16();
            break;
        case TypeCode::BigVarChar:
        case TypeCode::BigChar:
        case TypeCode::NVarchar:
        case TypeCode::NChar:
            t.max_length = c.u16();
            t.collation = read_collation(c);
            break;
        case TypeCode::Xml:
            // Only a non-zero byte is followed by the three names. They are read to keep the
            // cursor aligned, then dropped.
            if (c.u8() != 0) {  // the schema collection it is typed by
                (void)c.b_varchar();
                (void)c.b_varchar();
                (void)c.us_varchar();
            }
            break;
        case TypeCode::Udt:
            // Four names follow the length and only the third is kept, but the others must be
            // consumed to reach what comes next.
            t.max_length = c.u16();
            (void)c.b_varchar();
            (void)c.b_varchar();
            t.udt_name = c.b_varchar();
            (void)c.us_varchar();
            break;
        case TypeCode::Text:
        case TypeCode::NText:
            t.max_length = c.u32();
            t.collation = read_collation(c);
            break;
        case TypeCode::Image:
        case TypeCode::SSVariant:
            t.max_length = c.u32();
            break;
        default:  // fixed-length types and DATE declare nothing more
            break;
    }
    return t;
}

// Meant to run before the bytes themselves are requested. An oversized length is then an error at
// once, instead of a short read that would keep the buffer growing towards it.
bool length_too_large(Cursor& c, std::uint64_t length) {
    if (length <= MAX_VALUE_LENGTH)
        return false;
    c.fail(fmt::format("TDS : longueur de valeur {} au-delà de la limite", length));
    return true;
}

// Where the reading of one PLP value stands: its declared total (PLP_UNKNOWN_LENGTH when
// not declared) and the bytes of the chunks taken so far.
struct PlpProgress {
    // sum counts chunk contents only, without the 4-byte length in front of each chunk.
    std::uint64_t total = 0;
    std::uint64_t sum = 0;

    [[nodiscard]] bool known() const noexcept { return total != PLP_UNKNOWN_LENGTH; }
};

// Reads the declared total. False when the cursor ran short or failed; `is_null` for NULL.
bool plp_open(Cursor& c, PlpProgress& p, bool& is_null) {
    p.total = c.u64();
    p.sum = 0;
    if (!c.ok())
        return false;
    is_null = p.total == PLP_NULL;
    // NULL has to be tested first: known() is true for PLP_NULL as well, and the size check would
    // then refuse it.
    return is_null || !(p.known() && length_too_large(c, p.total));
}

// The next chunk; empty at the terminating zero length or when the cursor ran short or
// failed. A short chunk leaves `p` as it was, so the reading can go on from its length.
std::span<const std::uint8_t> plp_chunk(Cursor& c, PlpProgress& p) {
    const std::uint32_t n = c.u32();
    if (!c.ok() || n == 0)
        return {};
    // Without a declared total, the general value limit caps the running sum. With a total of 10
    // and 8 bytes taken, a chunk of 4 is refused from its length alone, before its bytes arrive.
    const std::uint64_t limit = p.known() ? p.total : MAX_VALUE_LENGTH;
    if (p.sum + n > limit) {
        c.fail(fmt::format("TDS : morceaux d’une valeur au-delà de sa longueur ({} octets)", limit));
        return {};
    }
    const auto chunk = c.bytes(n);
    if (c.ok())
        p.sum += n;
    return chunk;
}

// After the terminator: a declared total must be what the chunks held.
bool plp_close(Cursor& c, const PlpProgress& p) {
    // Only a shortfall can show up here, since plp_chunk() already refuses an excess: 10
    // announced, then two chunks of 4 and the terminator, is an error.
    if (p.known() && p.sum != p.total) {
        c.fail(fmt::format("TDS : valeur de {} octets annoncée, {} reçus", p.total, p.sum));
        return false;
    }
    return true;
}

// Walks one value of `type`. With `out`, appends its cell text (NULL as NULL_MARK);
// without, only checks that all of it is there. `scratch` joins PLP chunks.
void walk_value(Cursor& c, const TypeInfo& type, std::string* out, TextDecoder& text,
                std::vector<std::uint8_t>& scratch) {
    // Refers either to the cursor's own bytes or to scratch, so it must be used before either of
    // them changes.
    std::span<const std::uint8_t> value;
    bool is_null = false;
    switch (type.length_kind()) {
        case LengthKind::Fixed: {
            const std::size_t n = fixed_size(type.code);
            is_null = n == 0;  // the Null type
            value = c.bytes(n);
            break;
        }
        case LengthKind::Byte: {
            const std::uint8_t n = c.u8();
            // In this form a zero length is NULL, so an empty value cannot be expressed.
            is_null = n == 0;
            value = c.bytes(n);
            break;
        }
        case LengthKind::UShort: {
            const std::uint16_t n = c.u16();
            // Here 0xFFFF is NULL and zero is a genuine empty value.
            is_null = n == 0xFFFF;
            if (!is_null)
                value = c.bytes(n);
            break;
        }
        case LengthKind::Long: {
            const std::uint8_t pointer = c.u8();
            // A zero pointer length means NULL, with nothing after it. A short read also gives
            // zero and leaves by the same path; the ok() test after the switch stops it from being
            // written as NULL.
            is_null = pointer == 0;
            if (is_null)
                break;
            c.skip(pointer);  // text pointer
            c.skip(8);        // timestamp
            const std::uint32_t n = c.u32();
            if (length_too_large(c, n))
                return;
            value = c.bytes(n);
            break;
        }
        case LengthKind::Variant: {
            // The length covers the whole variant, which goes to append_cell_text() undivided.
            const std::uint32_t n = c.u32();
            is_null = n == 0;
            if (length_too_large(c, n))
                return;
            value = c.bytes(n);
            break;
        }
        case LengthKind::Plp: {
            PlpProgress plp;
            // Leaves the switch for NULL as well as for a failure; the ok() test further down
            // tells them apart.
            if (!plp_open(c, plp, is_null) || is_null)
                break;
            std::size_t chunks = 0;
            for (;;) {
                const auto chunk = plp_chunk(c, plp);
                if (!c.ok() || chunk.empty())
                    break;
                if (out != nullptr) {
                    if (chunks == 0) {
                        value = chunk;  // one chunk is read in place
                    } else {
                        // Joining starts only at the second chunk. For "ab", "cd", "ef", the first
                        // is held as a view, the second makes scratch "ab" and then "abcd", and
                        // the third only appends. The reserve relies on plp_open() having checked
                        // the declared total against the limit.
                        if (chunks == 1) {
                            scratch.clear();
                            if (plp.known())
                                scratch.reserve(plp.total);
                            scratch.assign(value.begin(), value.end());
                        }
                        scratch.insert(scratch.end(), chunk.begin(), chunk.end());
                    }
                }
                ++chunks;
            }
            if (!c.ok() || !plp_close(c, plp))
                return;
            // Taken only once the last chunk is in, because appending to scratch may move its
            // storage.
            if (chunks > 1)
                value = scratch;
            break;
        }
    }
    // On failure or a short read, out gains nothing for this value.
    if (out == nullptr || !c.ok())
        return;
    if (is_null) {
        out->append(base::NULL_MARK);
    } else {
        append_cell_text(type, value, text, *out);
    }
}

// Builds the description in a local vector and replaces current only when the whole token was
// read, so a token cut short leaves the previous columns intact and can be parsed again from its
// start.
std::optional<Token> read_col_metadata(Cursor& c, std::vector<Column>& current) {
    const std::uint16_t count = c.u16();
    if (!c.ok())
        return std::nullopt;
    // Tested before the column limit, which would otherwise be applied to this marker. A count of
    // 0 is different: it empties the description, and next() then refuses rows.
    if (count == 0xFFFF) {  // "no metadata": the previous description still holds
        if (current.empty()) {
            c.fail("TDS : description de colonnes absente");
            return std::nullopt;
        }
        return ColMetadata{current};
    }
    if (count > MAX_COLUMNS) {
        c.fail(fmt::format("TDS : {} colonnes annoncées, au-delà de la limite de {}", count, MAX_COLUMNS));
        return std::nullopt;
    }
    std::vector<Column> columns;
    columns.reserve(count);
    for (std::uint16_t i = 0; i < count && c.ok(); ++i) {
        Column col;
        col.user_type = c.u32();
        col.flags = c.u16();
        col.type = read_type_info(c);
        col.type_name = type_name(col.type.code);
        if (col.type.code == TypeCode::Text || col.type.code == TypeCode::NText ||
            col.type.code == TypeCode::Image) {
            // These parts sit between the type and the column name, so the name would be misread
            // if they were not consumed.
            const std::uint8_t parts = c.u8();  // the table the column belongs to
            for (std::uint8_t p = 0; p < parts && c.ok(); ++p)
                (void)c.us_varchar();
        }
        col.name = c.b_varchar();
        columns.push_back(std::move(col));
    }
    if (!c.ok())
        return std::nullopt;
    // Copied rather than moved, since the token returned below takes the local vector.
    current = columns;
    return ColMetadata{std::move(columns)};
}

// ERROR and INFO share this layout. The body cursor is bounded, so it cannot run short: if it is
// not ok it holds an error text, which is passed to the outer cursor because next() looks only at
// that one.
std::optional<Token> read_server_message(Cursor& outer, bool is_error) {
    const std::uint16_t length = outer.u16();
    auto c = outer.body(length);
    if (!c)
        return std::nullopt;
    ServerMessage m;
    m.is_error = is_error;
    m.number = static_cast<std::int32_t>(c->u32());
    m.state = c->u8();
    m.severity = c->u8();
    m.message = c->us_varchar();
    m.server = c->b_varchar();
    m.procedure = c->b_varchar();
    m.line = static_cast<std::int32_t>(c->u32());
    if (!c->ok()) {
        outer.fail(c->error());
        return std::nullopt;
    }
    return m;
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

std::optional<Token> read_env_change(Cursor& outer) {
    const std::uint16_t length = outer.u16();
    auto c = outer.body(length);
    if (!c)
        return std::nullopt;
    EnvChange e;
    e.type = c->u8();
    // The type decides the shape of the values: text with lengths in UTF-16 units, raw bytes with
    // lengths in bytes, or a layout of its own. In the paired forms the new value comes before the
    // old one.
    switch (static_cast<EnvChangeType>(e.type)) {
        case EnvChangeType::Database:
        case EnvChangeType::Language:
        case EnvChangeType::CharacterSet:
        case EnvChangeType::PacketSize:
        case EnvChangeType::UnicodeSortLocale:
        case EnvChangeType::UnicodeComparisonFlags:
        case EnvChangeType::MirrorPartner:
        case EnvChangeType::UserInstance:
            e.new_value = c->b_varchar();
            e.old_value = c->b_varchar();
            break;
        case EnvChangeType::SqlCollation:
        case EnvChangeType::BeginTransaction:
        case EnvChangeType::CommitTransaction:
        case EnvChangeType::RollbackTransaction:
        case EnvChangeType::EnlistDtcTransaction:
        case EnvChangeType::DefectTransaction:
        case EnvChangeType::TransactionManagerAddress:
        case EnvChangeType::TransactionEnded:
        case EnvChangeType::ResetConnectionAck:
            e.new_bytes = to_vector(c->bytes(c->u8()));
            e.old_bytes = to_vector(c->bytes(c->u8()));
            break;
        case EnvChangeType::PromoteTransaction: {
            // This one has a 32-bit length. Anything after the new value is left unread, which
            // does no harm because outer already stands past the body.
            const std::uint32_t n = c->u32();
            e.new_bytes = to_vector(c->bytes(n));
            break;
        }
        case EnvChangeType::Routing: {
            // A body within the body: a length reaching past the token fails on c, and an overrun
            // inside the routing data is copied up to c, then to outer.
            auto routing = c->body(c->u16());
            if (routing) {
                (void)routing->u8();  // protocol: always TCP
                e.routing_port = routing->u16();
                e.routing_server = routing->us_varchar();
                if (!routing->ok())
                    c->fail(routing->error());
            }
            break;
        }
        default:
            // An unknown type keeps its whole payload, so a change this code has no case for does
            // not stop the response.
            e.new_bytes = to_vector(c->bytes(c->remaining()));
            break;
    }
    if (!c->ok()) {
        outer.fail(c->error());
        return std::nullopt;
    }
    return e;
}

std::optional<Token> read_login_ack(Cursor& outer) {
    const std::uint16_t length = outer.u16();
    auto c = outer.body(length);
    if (!c)
        return std::nullopt;
    LoginAck a;
    a.interface = c->u8();
    const std::uint32_t v = c->u32();  // sent big-endian
    // Reverses the bytes. Sent as 74 00 00 04, the field is read as 0x04000074 and becomes
    // 0x74000004.
    a.tds_version = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
    a.program_name = c->b_varchar();
    a.major = c->u8();
    a.minor = c->u8();
    // The build number is sent high byte first: 0x10 then 0x68 gives 4200. The first byte needs
    // its own statement, since C++ does not fix which operand of | is evaluated first.
    const std::uint8_t high = c->u8();
    a.build = static_cast<std::uint16_t>((high << 8) | c->u8());
    if (!c->ok()) {
        outer.fail(c->error());
        return std::nullopt;
    }
    return a;
}

// This token declares no overall length; it is a list that ends at an id of 0xFF. It is therefore
// read directly on the outer cursor, and if it runs short the whole list is read again later.
std::optional<Token> read_feature_ext_ack(Cursor& c) {
    FeatureExtAck ack;
    for (;;) {
        const std::uint8_t id = c.u8();
        if (!c.ok() || id == 0xFF)
            break;
        const std::uint32_t n = c.u32();
        // Refused before the data is requested, so that an oversized length does not make the
        // reader wait for it. After fail(), bytes() gives nothing and the ok() test below leaves
        // the loop.
        if (c.ok() && n > MAX_LOGIN_TOKEN_LENGTH) {
            c.fail(fmt::format("TDS : données de fonctionnalité de {} octets refusées", n));
        }
        const auto data = c.bytes(n);
        if (!c.ok())
            break;
        ack.features.push_back({id, to_vector(data)});
    }
    if (!c.ok())
        return std::nullopt;
    return ack;
}

std::optional<Token> read_fedauth_info(Cursor& outer) {
    const std::uint32_t length = outer.u32();
    // Checked before body(), which would otherwise report a short read and wait for the announced
    // bytes.
    if (outer.ok() && length > MAX_LOGIN_TOKEN_LENGTH) {
        outer.fail(fmt::format("TDS : jeton FEDAUTHINFO de {} octets refusé", length));
        return std::nullopt;
    }
    auto c = outer.body(length);
    if (!c)
        return std::nullopt;
    const std::uint32_t count = c->u32();
    // An entry takes 9 bytes: an id and two 32-bit numbers. With 20 bytes left at most 2 entries
    // fit, so a larger count is malformed and is refused before the loop.
    if (c->ok() && count > c->remaining() / 9) {
        outer.fail("TDS : jeton FEDAUTHINFO mal formé");
        return std::nullopt;
    }
    FedAuthInfo info;
    for (std::uint32_t i = 0; i < count && c->ok(); ++i) {
        const std::uint8_t id = c->u8();
        const std::uint32_t n = c->u32();
        const std::uint32_t offset = c->u32();  // from the start of the body
        if (!c->ok())
            break;
        // Written as a subtraction so that offset + n cannot wrap in 32 bits. For a length of 100
        // and an offset of 90, an n of 20 exceeds the 10 bytes left and is refused.
        if (offset > length || n > length - offset) {
            c->fail("TDS : jeton FEDAUTHINFO mal formé");
            break;
        }
        std::string value;
        // outer already stands after the body, so stepping back by length finds its start: for a
        // body from 50 to 150, 150 - 100 + offset. The values are reached this way without moving
        // c, which stays on the entry table. Ids other than the two below are ignored.
        append_utf16le(std::span<const std::uint8_t>(c->data() + (outer.pos() - length) + offset, n), value);
        if (id == 0x01)
            info.sts_url = std::move(value);
        if (id == 0x02)
            info.spn = std::move(value);
    }
    if (!c->ok()) {
        outer.fail(c->error());
        return std::nullopt;
    }
    return info;
}

std::optional<Token> read_order(Cursor& outer) {
    const std::uint16_t length = outer.u16();
    auto c = outer.body(length);
    if (!c)
        return std::nullopt;
    // The length is in bytes and a column number takes two, so an odd length is malformed. Past
    // this test the reads below fit the body exactly, 6 bytes giving three columns, and need no
    // check of their own.
    if (length % 2 != 0) {
        outer.fail("TDS : jeton ORDER mal formé");
        return std::nullopt;
    }
    Order o;
    o.columns.reserve(length / 2);
    for (std::uint16_t i = 0; i < length / 2; ++i)
        o.columns.push_back(c->u16());
    return o;
}

// Serves the three DONE tokens, whose byte becomes the kind. The size is fixed at 2 + 2 + 8 bytes
// and no length is sent, so missing bytes show as a short outer cursor.
std::optional<Token> read_done(Cursor& c, std::uint8_t token) {
    Done d;
    d.kind = static_cast<Done::Kind>(token);
    d.status = c.u16();
    d.cur_cmd = c.u16();
    d.row_count = c.u64();
    if (!c.ok())
        return std::nullopt;
    return d;
}

// Reads a type description and then one value of that type, coded as in a row. Unlike a row it
// keeps no progress: if bytes are missing, the partial result is dropped and the token is read
// again from its start.
std::optional<Token> read_return_value(Cursor& c, TextDecoder& text, std::vector<std::uint8_t>& scratch) {
    ReturnValue r;
    r.ordinal = c.u16();
    r.name = c.b_varchar();
    r.status = c.u8();
    r.column.user_type = c.u32();
    r.column.flags = c.u16();
    r.column.type = read_type_info(c);
    r.column.type_name = type_name(r.column.type.code);
    r.column.name = r.name;
    if (!c.ok())
        return std::nullopt;
    walk_value(c, r.column.type, &r.value, text, scratch);
    if (!c.ok())
        return std::nullopt;
    return r;
}

// Skips a token we do not use, whose length is declared (`wide`: 32-bit length).
void skip_token(Cursor& c, bool wide) {
    const std::uint32_t length = wide ? c.u32() : c.u16();
    if (c.ok() && length > MAX_LOGIN_TOKEN_LENGTH) {
        c.fail(fmt::format("TDS : jeton de {} octets refusé", length));
        return;
    }
    // Skipping needs the whole body to have arrived, so the limit above also bounds how much is
    // buffered for it. After a short length read this does nothing.
    c.skip(length);
}

TdsError protocol_error(std::string message) {
    TdsError e;
    e.kind = TdsError::Kind::Protocol;
    e.message = std::move(message);
    return e;
}

}  // namespace

void TokenReader::feed(std::span<const std::uint8_t> bytes) {
    // Everything was consumed, so the buffer restarts from zero without moving any bytes.
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        want_ = 0;
        pos_ = 0;
    } else if (pos_ >= 65536 && pos_ * 2 >= buffer_.size()) {
        // Drop what was read once it outweighs what is pending.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
        // want_ is an absolute size and must shrink with the buffer. With pos_ 70000 in a buffer
        // of 100000 and want_ 105000, the erase leaves 30000 bytes and want_ 35000. Row progress
        // needs no such correction, because its offset is relative to pos_.
        want_ = want_ > pos_ ? want_ - pos_ : 0;
        pos_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Moves c to the end of the row without converting anything, and gives false when bytes are
// missing or malformed. Where it stopped stays in row_progress_ between calls, so a row spread
// over many packets is not walked again from its first column each time.
bool TokenReader::measure_row(Cursor& c, std::span<const std::uint8_t> nulls) {
    RowProgress& p = row_progress_;
    if (!c.ok())
        return false;  // the NULL bitmap itself is not all there
    // next() has just read the token byte and the NULL bitmap again, so c stands at the first
    // column and must jump to the saved place. The offset counts from pos_, as feed() may have
    // moved the bytes in between.
    if (p.active) {
        c.seek(pos_ + p.offset);
    } else {
        p = RowProgress{};
        p.active = true;
    }
    for (; p.column < columns_.size(); ++p.column) {
        // One bit for each column, lowest first: column 10 is bit 2 of byte 1. A column marked
        // NULL takes no bytes in the row.
        if (!nulls.empty() && (nulls[p.column / 8] & (1u << (p.column % 8))) != 0)
            continue;
        const TypeInfo& type = columns_[p.column].type;
        if (type.length_kind() != LengthKind::Plp) {
            // Saved before the value is walked, so a resumed call measures this one column again
            // from its beginning.
            p.offset = c.pos() - pos_;
            walk_value(c, type, nullptr, text_, scratch_);
            if (!c.ok())
                return false;
            continue;
        }
        // A large value comes in many chunks over many packets: each slice goes on from
        // the last whole chunk.
        PlpProgress plp{p.plp_total, p.plp_sum};
        // When resuming inside a large value, its total has been read already and c points at a
        // chunk length, so opening it again would misread the data.
        if (!p.in_plp) {
            p.offset = c.pos() - pos_;
            bool is_null = false;
            if (!plp_open(c, plp, is_null))
                return false;
            if (is_null)
                continue;
            p.in_plp = true;
        }
        for (;;) {
            // Saved ahead of each chunk, with c on its length field. If the chunk is incomplete,
            // the next call starts from that length with the sum of the whole chunks before it.
            p.offset = c.pos() - pos_;
            p.plp_total = plp.total;
            p.plp_sum = plp.sum;
            // Empty at the terminator and also when bytes are missing. The ok() test after the
            // loop separates them, and in the second case in_plp stays true for the next call.
            if (plp_chunk(c, plp).empty())
                break;
        }
        if (!c.ok() || !plp_close(c, plp))
            return false;
        p.in_plp = false;
    }
    // The row is complete, so the next one must start afresh. c now stands at the end of this row,
    // which next() relies on for the conversion.
    p = RowProgress{};
    return true;
}

void TokenReader::finish() {
    finished_ = true;
}

// Prepares for another response. Dropping the columns means a row is refused until a new
// description arrives; skip_rows_ is left as it was.
void TokenReader::reset() {
    buffer_.clear();
    pos_ = 0;
    want_ = 0;
    finished_ = false;
    saw_final_done_ = false;
    error_.reset();
    columns_.clear();
    row_progress_ = RowProgress{};
}

// An empty result has two meanings: before finish() more bytes are needed, after it the response
// ended properly. Inside the loop, setting error_ and continuing comes back to the test below,
// which returns it.
std::expected<std::optional<Token>, TdsError> TokenReader::next() {
    for (;;) {
        if (error_)
            return std::unexpected(*error_);
        if (pos_ == buffer_.size() && !finished_)
            return std::nullopt;
        // Input is over and fully consumed. That is a proper end only if the last token returned
        // was a DONE that announced nothing more.
        if (pos_ == buffer_.size()) {
            if (saw_final_done_)
                return std::nullopt;
            error_ = protocol_error("TDS : réponse interrompue avant sa fin");
            continue;
        }
        // An earlier attempt found how many bytes it lacked, so parsing is not repeated until the
        // buffer reaches that size.
        if (buffer_.size() < want_) {
            if (!finished_)
                return std::nullopt;
            error_ = protocol_error("TDS : réponse tronquée");
            continue;
        }

        // Not bounded: running out here means that bytes are still to come, not that the token is
        // malformed.
        Cursor c(buffer_.data(), buffer_.size(), pos_);
        const std::uint8_t token = c.u8();
        std::optional<Token> result;
        bool skipped = false;
        switch (token) {
            case TOKEN_COLMETADATA:
                result = read_col_metadata(c, columns_);
                break;
            case TOKEN_ROW:
            case TOKEN_NBCROW: {
                if (columns_.empty()) {
                    c.fail("TDS : ligne reçue sans description de colonnes");
                    break;
                }
                const std::size_t start = c.pos();
                std::span<const std::uint8_t> nulls;
                // One bit for each column, rounded up to whole bytes: 10 columns take 2. A plain
                // ROW has no bitmap and leaves nulls empty.
                if (token == TOKEN_NBCROW)
                    nulls = c.bytes((columns_.size() + 7) / 8);
                const auto is_null = [&](std::size_t i) {
                    return !nulls.empty() && (nulls[i / 8] & (1u << (i % 8))) != 0;
                };
                // Measure first, so that a row still arriving is never converted twice.
                if (!measure_row(c, nulls))
                    break;
                Row row;
                // A skipped row is still returned as a token, with no cells, and its bytes are
                // consumed all the same.
                if (!skip_rows_) {
                    // Starts after the bitmap and ends where the measuring stopped. It is bounded
                    // because the row is known to be complete, so an overrun cannot be a lack of
                    // bytes.
                    Cursor values(buffer_.data(), c.pos(), start + nulls.size(), true);
                    row.ends.reserve(columns_.size());
                    row.text.reserve(c.pos() - start + 8 * columns_.size());
                    for (std::size_t i = 0; i < columns_.size() && values.ok(); ++i) {
                        if (is_null(i)) {
                            row.text.append(base::NULL_MARK);
                        } else {
                            walk_value(values, columns_[i].type, &row.text, text_, scratch_);
                        }
                        // Offsets are stored in 32 bits, so the size is checked before the cast
                        // below would cut it. The failure ends the loop and is then copied to c,
                        // the cursor tested after the switch.
                        if (row.text.size() > std::numeric_limits<std::uint32_t>::max()) {
                            values.fail("TDS : ligne trop grande");
                        }
                        row.ends.push_back(static_cast<std::uint32_t>(row.text.size()));
                    }
                    if (!values.ok())
                        c.fail(values.error());
                }
                result = std::move(row);
                break;
            }
            case TOKEN_DONE:
            case TOKEN_DONEPROC:
            case TOKEN_DONEINPROC:
                result = read_done(c, token);
                break;
            case TOKEN_ERROR:
            case TOKEN_INFO:
                result = read_server_message(c, token == TOKEN_ERROR);
                break;
            case TOKEN_ENVCHANGE:
                result = read_env_change(c);
                break;
            case TOKEN_LOGINACK:
                result = read_login_ack(c);
                break;
            case TOKEN_FEATUREEXTACK:
                result = read_feature_ext_ack(c);
                break;
            case TOKEN_FEDAUTHINFO:
                result = read_fedauth_info(c);
                break;
            case TOKEN_RETURNSTATUS:
                if (const std::uint32_t v = c.u32(); c.ok())
                    result = ReturnStatus{static_cast<std::int32_t>(v)};
                break;
            case TOKEN_ORDER:
                result = read_order(c);
                break;
            case TOKEN_RETURNVALUE:
                result = read_return_value(c, text_, scratch_);
                break;
            case TOKEN_TABNAME:
            case TOKEN_COLINFO:
            case TOKEN_SSPI:
                skip_token(c, false);  // browse-mode and SSPI details: nothing here uses them
                skipped = true;
                break;
            case TOKEN_SESSIONSTATE:
                skip_token(c, true);
                skipped = true;
                break;
            default:
                // Without a known layout there is no telling where the token ends, so it cannot be
                // skipped.
                c.fail(fmt::format("TDS : jeton inconnu 0x{:02X}", token));
                break;
        }

        if (!c.error().empty()) {
            error_ = protocol_error(c.error());
            continue;
        }
        // pos_ has not moved, so a retry parses from the token's first byte; only row measuring
        // resumes further on.
        if (c.is_short()) {
            want_ = c.want();
            if (finished_)
                error_ = protocol_error("TDS : réponse tronquée");
            if (!finished_)
                return std::nullopt;
            continue;
        }
        // The only place where a token is consumed, reached once it was read whole.
        pos_ = c.pos();
        want_ = 0;
        if (skipped)
            continue;
        // result holds a value here: the failed, short and skipped cases have left already. The
        // flag is rewritten for every token returned, so one that follows a final DONE clears it,
        // whereas a skipped token leaves it alone.
        const auto* done = std::get_if<Done>(&*result);
        saw_final_done_ = done != nullptr && !done->more();
        return result;
    }
}

}  // namespace ql::tds
