// Row-by-row delivery of a result set, for callers that must not hold a whole table in
// memory (file exports): the engines hand each row to the caller as it arrives.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "engine/records/result.hpp"

namespace ql::engine::records {

// The receiver of the rows of the first result set that has rows (else of the first
// result set). `on_columns` (may be empty) runs once, before the first row, or at the end
// when no row came. `on_row` (must be set) sees the row's cell texts, NULL_MARK for NULL,
// valid during the call only; false stops reading: the rest of the answer is dropped.
struct RowStream {
    std::function<void(std::span<const Column>)> on_columns;
    std::function<bool(std::span<const std::string_view>)> on_row;
};

}  // namespace ql::engine::records
