// The whole structure of one table as the structure view shows it, and the load that
// reads its four parts (columns, indexes, foreign keys, referencing keys) at once.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/catalogue_rows.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"
#include "engine/records/result.hpp"

namespace ql::engine::db {

// A failed part other than the columns leaves its list empty and its error text set, so
// an empty list without an error means the table has none.
struct TableStructure {
    std::vector<records::Column> columns;
    std::vector<TableIndex> indexes;
    std::vector<ForeignKey> foreign_keys;
    std::optional<std::string> indexes_error;
    std::optional<std::string> foreign_keys_error;
    std::vector<ReferencingKey> referenced_by;
    std::optional<std::string> referenced_by_error;

    bool operator==(const TableStructure&) const = default;
};

// The four outcomes of one structure load, each a value or its own error.
struct StructureParts {
    std::expected<std::vector<records::Column>, DbError> columns;
    std::expected<std::vector<TableIndex>, DbError> indexes;
    std::expected<std::vector<ForeignKey>, DbError> foreign_keys;
    std::expected<std::vector<ReferencingKey>, DbError> referenced_by;
};

// How the columns are read: the services layer passes its column cache here, so that the
// structure view and the other column readers share one list.
using ColumnsLoader = std::function<std::expected<std::vector<records::Column>, DbError>()>;

// Runs the four loads concurrently (the columns through `load_columns`), each on its own
// pooled connection, and returns when all have finished; one failing stops none of the
// others.
[[nodiscard]] StructureParts load_structure_parts(const ColumnsLoader& load_columns,
                                                  const DbConnection& connection, std::string_view table,
                                                  std::stop_token stop);

}  // namespace ql::engine::db
