// The token stream of a server response: the tokens as values, and a byte-fed reader
// without I/O that checks every length against the bytes it was given and turns row
// values into their cell texts as they arrive.
#pragma once

#include "lib/tds/errors.hpp"
#include "lib/tds/types.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::tds {

namespace detail {
class Cursor;  // the bounds-checked reader of tokens.cpp
}

// Most columns one result set may have (the server's own limit).
inline constexpr std::size_t MAX_COLUMNS = 4096;
// Longest value the server can send (2^31 - 1 bytes); a longer declared length is refused.
inline constexpr std::uint64_t MAX_VALUE_LENGTH = 0x7FFFFFFF;
// Longest body of a login-time token with a 32-bit length (feature data, FEDAUTHINFO).
inline constexpr std::uint32_t MAX_LOGIN_TOKEN_LENGTH = 1 << 20;

struct Column {
    std::string name;
    std::string_view type_name;  // "Intn", "NVarchar", … (static text)
    TypeInfo type;
    std::uint32_t user_type = 0;
    std::uint16_t flags = 0;

    [[nodiscard]] bool nullable() const noexcept { return (flags & 0x0001) != 0; }
};

// The start of a result set.
struct ColMetadata {
    std::vector<Column> columns;
};

// One row, every cell already turned into its text (NULL as NULL_MARK), kept in one
// buffer. In skip mode a row has no cells.
struct Row {
    std::string text;
    std::vector<std::uint32_t> ends;  // end of each cell in `text`

    [[nodiscard]] std::size_t size() const noexcept { return ends.size(); }
    // The text of cell i; NULL_MARK for an index outside the row.
    [[nodiscard]] std::string_view cell(std::size_t i) const noexcept;
};

struct Done {
    enum class Kind : std::uint8_t { Done = 0xFD, DoneProc = 0xFE, DoneInProc = 0xFF };
    static constexpr std::uint16_t MORE = 0x0001;
    static constexpr std::uint16_t ERROR = 0x0002;
    static constexpr std::uint16_t IN_TRANSACTION = 0x0004;
    static constexpr std::uint16_t COUNT = 0x0010;
    static constexpr std::uint16_t ATTENTION = 0x0020;
    static constexpr std::uint16_t SERVER_ERROR = 0x0100;

    Kind kind = Kind::Done;
    std::uint16_t status = 0;
    std::uint16_t cur_cmd = 0;
    std::uint64_t row_count = 0;  // meaningful when has_count()

    [[nodiscard]] bool more() const noexcept { return (status & MORE) != 0; }
    [[nodiscard]] bool has_count() const noexcept { return (status & COUNT) != 0; }
    [[nodiscard]] bool attention() const noexcept { return (status & ATTENTION) != 0; }
    [[nodiscard]] bool error() const noexcept { return (status & (ERROR | SERVER_ERROR)) != 0; }
};

// An ERROR (is_error) or INFO token.
struct ServerMessage {
    bool is_error = false;
    std::int32_t number = 0;
    std::uint8_t state = 0;
    std::uint8_t severity = 0;
    std::string message;
    std::string server;
    std::string procedure;
    std::int32_t line = 0;

    // The TdsError of kind Server that carries this message.
    [[nodiscard]] TdsError to_error() const;
};

enum class EnvChangeType : std::uint8_t {
    Database = 1,
    Language = 2,
    CharacterSet = 3,
    PacketSize = 4,
    UnicodeSortLocale = 5,
    UnicodeComparisonFlags = 6,
    SqlCollation = 7,
    BeginTransaction = 8,
    CommitTransaction = 9,
    RollbackTransaction = 10,
    EnlistDtcTransaction = 11,
    DefectTransaction = 12,
    MirrorPartner = 13,
    PromoteTransaction = 15,
    TransactionManagerAddress = 16,
    TransactionEnded = 17,
    ResetConnectionAck = 18,
    UserInstance = 19,
    Routing = 20,
};

struct EnvChange {
    std::uint8_t type = 0;  // an EnvChangeType; unknown types keep their body in new_bytes
    std::string new_value;  // text changes (database, language, packet size, …), as UTF-8
    std::string old_value;
    std::vector<std::uint8_t> new_bytes;  // binary changes (collation, transaction descriptor)
    std::vector<std::uint8_t> old_bytes;
    std::string routing_server;  // Routing only
    std::uint16_t routing_port = 0;

    [[nodiscard]] EnvChangeType kind() const noexcept { return static_cast<EnvChangeType>(type); }
};

struct LoginAck {
    std::uint8_t interface = 0;
    std::uint32_t tds_version = 0;
    std::string program_name;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;
};

struct FeatureExtAck {
    struct Feature {
        std::uint8_t id = 0;
        std::vector<std::uint8_t> data;
    };
    std::vector<Feature> features;
};

// Where a federated (token) login must get its token: both texts as the server sent them.
struct FedAuthInfo {
    std::string sts_url;
    std::string spn;
};

struct ReturnStatus {
    std::int32_t value = 0;
};

struct Order {
    std::vector<std::uint16_t> columns;
};

// An output parameter or the return value of a user function, with its cell text.
struct ReturnValue {
    std::uint16_t ordinal = 0;
    std::string name;
    std::uint8_t status = 0;
    Column column;      // its type (name = the parameter's name)
    std::string value;  // cell text; NULL_MARK for NULL
};

using Token = std::variant<ColMetadata, Row, Done, ServerMessage, EnvChange, LoginAck, FeatureExtAck,
                           FedAuthInfo, ReturnStatus, Order, ReturnValue>;

// Reads the tokens of one server response (the payloads of its packets, concatenated).
// Bytes may arrive in slices of any size; a token is given once all of it is there.
class TokenReader {
public:
    // Appends more payload.
    void feed(std::span<const std::uint8_t> bytes);
    // Declares that no more bytes will come: pending partial tokens then become an error,
    // as does a response that did not end with a final DONE.
    void finish();
    // The next complete token; nullopt when more bytes are needed (or, after finish(), at
    // the end); an error for malformed or truncated input. Once an error is given, every
    // later call gives it again.
    [[nodiscard]] std::expected<std::optional<Token>, TdsError> next();
    // Rows are then walked for their length only and given without cells.
    void set_skip_rows(bool skip) noexcept { skip_rows_ = skip; }
    // Starts a new response; keeps the loaded code-page converters.
    void reset();
    // The columns of the current result set.
    [[nodiscard]] const std::vector<Column>& columns() const noexcept { return columns_; }

private:
    // How far measuring the row at pos_ got before its bytes ran out, so that the next
    // slice goes on from there instead of walking the row again from its start.
    struct RowProgress {
        bool active = false;
        std::size_t column = 0;  // first column not measured whole
        std::size_t offset = 0;  // from pos_: where that column's reading goes on
        bool in_plp = false;     // inside its chunks: offset is the next chunk's length
        std::uint64_t plp_total = 0;
        std::uint64_t plp_sum = 0;
    };

    // Checks that the row's values (after its NULL bitmap) are all there, going on from
    // row_progress_; false when bytes are missing or the row is malformed.
    bool measure_row(detail::Cursor& c, std::span<const std::uint8_t> nulls);

    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t want_ = 0;  // do not parse again before the buffer holds this many bytes
    bool finished_ = false;
    bool skip_rows_ = false;
    bool saw_final_done_ = false;
    std::optional<TdsError> error_;
    std::vector<Column> columns_;
    TextDecoder text_;
    std::vector<std::uint8_t> scratch_;  // chunks of a PLP value joined
    RowProgress row_progress_;
};

}  // namespace ql::tds
