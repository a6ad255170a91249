/*
 * Builds the row store's flat layout. A row's cells go in one by one through push_cell, then a
 * single finish_row call closes the row: the first fixes the width, later short ones are padded.
 * Reading relies on the end offsets alone, so both buffers must grow in step.
 */
#include "engine/records/result.hpp"

namespace ql::engine::records {

std::string_view db_type_name(DbType type) noexcept {
    switch (type) {
        case DbType::Postgres:
            return "PostgreSQL";
        case DbType::MySQL:
            return "MySQL";
        case DbType::SQLite:
            return "SQLite";
        case DbType::SQLServer:
            return "SQL Server";
        case DbType::Azure:
            return "Azure SQL";
        case DbType::MongoDB:
            return "MongoDB";
        case DbType::Redis:
            return "Redis";
    }
    return "?";
}

RowStore::RowStore(std::initializer_list<std::initializer_list<std::string_view>> rows) {
    for (const auto& row : rows) {
        append_row(row);
    }
}

void RowStore::reserve(std::size_t cells, std::size_t text_bytes) {
    ends_.reserve(cells);
    bytes_.reserve(text_bytes);
}

void RowStore::trim_spare_capacity() {
    // Integer division: 100 bytes in use tolerate 6 spare, and fewer than 16 tolerate none.
    if (bytes_.capacity() - bytes_.size() > bytes_.size() / 16) {
        bytes_.shrink_to_fit();
    }
    if (ends_.capacity() - ends_.size() > ends_.size() / 16) {
        ends_.shrink_to_fit();
    }
}

void RowStore::push_cell(std::string_view cell) {
    bytes_.append(cell.data(), cell.size());
    ends_.push_back(bytes_.size());
}

void RowStore::finish_row(std::size_t taken) {
    if (row_count_ == 0) {
        width_ = taken;
    } else if (taken < width_) {
        assert(!"row narrower than the rows before it");
        for (std::size_t i = taken; i < width_; ++i) {
            // Repeating the last end offset makes an empty cell without adding text: {"a", "b"}
            // then {"c"} leaves ends 1, 2, 3, 3.
            ends_.push_back(bytes_.size());
        }
    }
    ++row_count_;
}

}  // namespace ql::engine::records
