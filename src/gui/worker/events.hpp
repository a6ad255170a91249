// The one message a background job sends back to the window, and the routing keys by
// which the window matches it to the tab, dialog or connection still waiting for it.
#pragma once

#include "engine/db/connector.hpp"
#include "engine/db/result.hpp"
#include "engine/ops/schema.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ql::gui::worker {

using JobId = std::uint64_t;
using TabId = std::uint64_t;

struct StatementResult {
    std::expected<engine::db::QueryResult, std::string> result;
    std::uint64_t elapsed_ms = 0;
    std::string sql;
};

struct Connected {
    std::string connection;
    std::vector<engine::ops::TableGroup> tables;
    std::shared_ptr<engine::db::DbConnection> handle;
};
struct ConnectFailed {
    std::string connection;
    std::string error;
};
// Carries the id of the test that asked, so that a late answer never lands in another form.
struct ConnectionTested {
    JobId job_id = 0;
    std::expected<std::string, std::string> result;
};
struct TablesLoaded {
    std::string connection;
    std::expected<std::vector<engine::ops::TableGroup>, std::string> result;
};
struct QueryOutcome {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::vector<StatementResult> results;
};
struct TablePage {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<engine::db::QueryResult, std::string> result;
};
struct RowCount {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<std::uint64_t, std::string> result;
};
struct SubmitDone {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<std::uint64_t, std::string> result;
};
struct DdlText {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<std::string, std::string> result;
};
struct ExportWritten {
    std::uint64_t rows = 0;
    std::string path;
};
// Carries the id of the export that asked, for the same reason as ConnectionTested.
struct ExportDone {
    JobId job_id = 0;
    std::expected<ExportWritten, std::string> result;
};
struct TransferSummary {
    std::vector<std::string> errors;
    std::uint64_t items = 0;
    std::uint64_t items_done = 0;
    std::uint64_t rows = 0;
};
struct TransferDone {
    std::string connection;
    std::string label;  // "Export", "Import" or "Vidage"
    JobId job_id = 0;
    std::expected<TransferSummary, std::string> result;
};
struct Progress {
    JobId job_id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string label;
};

using WorkerEvent = std::variant<Connected, ConnectFailed, ConnectionTested, TablesLoaded, QueryOutcome, TablePage,
                                 RowCount, SubmitDone, DdlText, ExportDone, TransferDone, Progress>;

// The seven kinds of result a tab can wait for, one job id each.
enum class Slot : std::uint8_t { Run, Load, Count, Submit, Ddl, Value, Aggregate };
inline constexpr std::size_t SLOT_COUNT = 7;

struct JobSlots {
    std::array<std::optional<JobId>, SLOT_COUNT> ids;

    [[nodiscard]] std::optional<JobId>& operator[](Slot slot) { return ids[static_cast<std::size_t>(slot)]; }
    [[nodiscard]] const std::optional<JobId>& operator[](Slot slot) const {
        return ids[static_cast<std::size_t>(slot)];
    }
};

// The tab an event is addressed to, none for events of connections, dialogs and progress.
[[nodiscard]] std::optional<TabId> event_tab_id(const WorkerEvent& event);
// The slot and job id of a tab event.
[[nodiscard]] std::optional<std::pair<Slot, JobId>> event_slot(const WorkerEvent& event);
// True (and the slot emptied) only when the event's slot holds exactly its job id.
[[nodiscard]] bool event_matches_slot(JobSlots& slots, const WorkerEvent& event);

}  // namespace ql::gui::worker
