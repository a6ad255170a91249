/*
 * Derives what the transfer dialog offers from its mode, engine and format. The mode is looked at
 * first, since exporting a result needs the same fields for either engine. Nothing is stored, so
 * the answers follow each change to the form.
 */
#include "tui/state/nosql_state.hpp"

#include "engine/nosql/redis/connection.hpp"

namespace ql::tui {

namespace cfg = engine::config;
namespace redis = engine::nosql::redis;
using engine::nosql::mongo::TransferFormat;

std::string transfer_format_name(TransferFormat format) {
    switch (format) {
        case TransferFormat::Json: return "JSON (tableau)";
        case TransferFormat::JsonLines: return "JSON Lines";
        case TransferFormat::Csv: return "CSV";
    }
    return "";
}

// A MongoDB CSV import with keep_text off shows Format, Path, Overwrite, KeepText, IsoDates and
// Items; turning keep_text on removes IsoDates.
std::vector<TransferField> transfer_form_fields(const TuiNosqlTransfer& t) {
    using F = TransferField;
    if (t.mode == TransferMode::ResultExport) {
        return {F::Format, F::Path};
    }
    if (t.engine == cfg::DbType::Redis) {
        // A Redis import shows no format field, while an export does.
        return t.mode == TransferMode::Export ? std::vector<F>{F::Format, F::Database, F::Pattern, F::Path}
                                              : std::vector<F>{F::Database, F::Path, F::Overwrite};
    }
    if (t.mode == TransferMode::Export) {
        return {F::Format, F::Path, F::Filter, F::Items};
    }
    std::vector<F> fields{F::Format, F::Path, F::Overwrite};
    if (t.format == TransferFormat::Csv) {
        fields.push_back(F::KeepText);
        if (!t.keep_text) {
            fields.push_back(F::IsoDates);
        }
    }
    fields.push_back(F::Items);
    return fields;
}

bool mongo_folder(const TuiNosqlTransfer& t) {
    return t.engine == cfg::DbType::MongoDB && t.mode != TransferMode::ResultExport;
}

// JSON Lines is offered only for transfers of MongoDB collections, under the same condition as
// mongo_folder.
std::vector<TransferFormat> allowed_formats(const TuiNosqlTransfer& t) {
    if (t.engine == cfg::DbType::MongoDB && t.mode != TransferMode::ResultExport) {
        return {TransferFormat::Json, TransferFormat::JsonLines, TransferFormat::Csv};
    }
    return {TransferFormat::Json, TransferFormat::Csv};
}

std::optional<std::uint8_t> selected_redis_database(const TuiNosqlTransfer& t) {
    // Also covers an empty database list, where index 0 is already out of range.
    if (t.database_index >= t.databases.size()) {
        return std::nullopt;
    }
    return redis::parse_db_index(t.databases[t.database_index]);
}

}  // namespace ql::tui
