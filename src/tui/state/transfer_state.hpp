// The states of the export, import and emptying dialogs, for one table and for many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/services/export_import.hpp"
#include "engine/services/path_completion.hpp"

namespace ql::tui {

struct ExportState {
    std::string path;
    engine::services::PathCompletion completion;
    std::optional<std::string> table;
    std::size_t cursor = 0;
    int focus = 1;  // 0 format, 1 path
    engine::services::ExportFormat format = engine::services::ExportFormat::Csv;
    // The path names an existing file: only "y" replaces it.
    bool confirm_overwrite = false;
};

struct ImportState {
    std::optional<std::pair<std::size_t, std::size_t>> progress;
    std::string file;
    std::string table;
    engine::services::PathCompletion completion;
    std::size_t cursor = 0;
    int focus = 0;  // 0 file, 1 table
};

struct TableChoice {
    std::string schema;
    std::string table;
    bool ticked = false;
};

struct BatchProgress {
    std::size_t done = 0;
    std::size_t total = 0;
    std::string current;
};

struct BatchExportState {
    std::string folder = ".";
    engine::services::PathCompletion completion;
    std::size_t cursor = 1;
    std::vector<TableChoice> tables;
    std::size_t selected = 0;
    std::size_t scroll = 0;
    std::optional<BatchProgress> progress;
    int focus = 2;  // 0 format, 1 folder, 2 list
    engine::services::ExportFormat format = engine::services::ExportFormat::Csv;
    // Files of the ticked tables that already exist in the folder: only "y" replaces them.
    std::vector<std::string> existing_files;
};

struct BatchImportState {
    std::string folder = ".";
    engine::services::PathCompletion completion;
    std::size_t cursor = 1;
    std::vector<TableChoice> tables;
    std::size_t selected = 0;
    std::size_t scroll = 0;
    std::optional<BatchProgress> progress;
    int focus = 1;  // 0 folder, 1 list
};

// The rows the ticked tables hold, counted before anything is deleted.
struct TruncateCount {
    std::size_t tables = 0;
    std::uint64_t rows = 0;
    std::size_t uncounted = 0;  // tables whose count failed
};

struct BatchTruncateState {
    std::vector<TableChoice> tables;
    std::optional<BatchProgress> progress;
    std::size_t selected = 0;
    std::size_t scroll = 0;
    // Set once Enter asked: the question "y" answers.
    std::optional<TruncateCount> confirm;
};

}  // namespace ql::tui
