// Value texts from PostgreSQL and MySQL become cell texts without crashing: every type the
// engines rewrite, from any server text. MySQL text cells are valid UTF-8 and its binary
// cells "0x" and upper-case hexadecimal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "engine/db/mysql.hpp"
#include "engine/records/postgres_values.hpp"

namespace db = ql::engine::db;
namespace records = ql::engine::records;

namespace {

// Booleans, bytea, json, floats and their arrays, dates and times, intervals, numerics,
// jsonb, and text (kept as the server sent it).
constexpr std::array<records::PgOid, 16> PG_TYPES{16,   17,   114,  700,  701,  1000, 1022, 1082,
                                                  1083, 1114, 1184, 1186, 1231, 1700, 3802, 25};

void check_mysql(std::string_view bytes, db::MySqlCellForm form) {
    std::string scratch;
    const std::string_view cell = db::mysql_cell_text(bytes.data(), bytes.size(), form, scratch);
    if (form == db::MySqlCellForm::Binary) {
        if (!cell.starts_with("0x") || cell.size() != 2 + 2 * bytes.size()) {
            std::abort();
        }
        for (const char c : cell.substr(2)) {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
                std::abort();
            }
        }
    } else if (!ql::base::is_valid_utf8(cell)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string scratch;
    (void)records::pg_value_text(PG_TYPES[data[0] % PG_TYPES.size()], text, scratch);
    if (data[0] >= 240) {
        // Now and then every type, so each rewriter meets every input.
        for (const records::PgOid type : PG_TYPES) {
            (void)records::pg_value_text(type, text, scratch);
        }
    }
    check_mysql(text, db::MySqlCellForm::Text);
    check_mysql(text, db::MySqlCellForm::Binary);
    if (!text.empty() && text[0] != '\0') {
        check_mysql(text, db::MySqlCellForm::Date);
    }
    return 0;
}
