#include "tui/state/nosql_state.hpp"

namespace ql::tui {

namespace cfg = engine::config;
using engine::nosql::TransferFormat;

std::string transfer_format_name(TransferFormat format) {
    switch (format) {
        case TransferFormat::Json: return "JSON (tableau)";
        case TransferFormat::JsonLines: return "JSON Lines";
        case TransferFormat::Csv: return "CSV";
    }
    return "";
}

std::vector<TransferField> transfer_form_fields(const TuiNosqlTransfer& t) {
    using F = TransferField;
    if (t.mode == TransferMode::ResultExport) {
        return {F::Format, F::Path};
    }
    if (t.engine == cfg::DbType::Redis) {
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

}  // namespace ql::tui
