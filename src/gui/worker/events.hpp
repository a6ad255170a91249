// The one message a background job sends back to the window, and the routing keys by
// which the window matches it to the tab, dialog or connection still waiting for it.
#pragma once

#include "engine/db/connector.hpp"
#include "engine/records/result.hpp"
#include "engine/db/structure.hpp"
#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/values.hpp"
#include "engine/ops/schema.hpp"
#include "engine/ops/tx.hpp"
#include "engine/services/export_import.hpp"

#include <array>
#include <map>
#include <memory>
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
    std::expected<engine::records::QueryResult, std::string> result;
    std::uint64_t elapsed_ms = 0;
    std::string sql;
};

// Both carry the attempt's job id: only the attempt still awaited for the name applies.
struct Connected {
    std::string connection;
    std::vector<engine::ops::TableGroup> tables;
    std::shared_ptr<engine::db::DbConnection> handle;
    JobId job_id = 0;
};
struct ConnectFailed {
    std::string connection;
    std::string error;
    JobId job_id = 0;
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
// Carries the job id: only the structure request still pending for that table takes it.
struct TableStructure {
    std::string connection;
    std::string table;
    JobId job_id = 0;
    std::expected<engine::db::TableStructure, std::string> result;
    // MySQL/MariaDB: each column's full definition (default, AUTO_INCREMENT, comment),
    // which a column change must carry; empty elsewhere or when it could not be read.
    std::vector<engine::ops::ColumnSpec> definitions;
};
struct QueryOutcome {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::vector<StatementResult> results;
};
struct TablePage {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<engine::records::QueryResult, std::string> result;
};
struct RowCount {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<std::uint64_t, std::string> result;
};
// The rows a foreign key points at, for the value panel context named by `source`.
struct FkRows {
    JobId job_id = 0;
    std::string source;
    std::expected<engine::records::QueryResult, std::string> result;
};
struct SubmitDone {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<std::uint64_t, std::string> result;
    // Of a document write that failed part way: how many of its edits reached the server.
    std::uint64_t applied = 0;
};
struct DdlText {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<std::string, std::string> result;
};
// The SQL that was applied, or why it failed.
struct SchemaChanged {
    std::string connection;
    std::string table;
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
struct ImportDone {
    std::string connection;
    std::string table;
    JobId job_id = 0;
    std::expected<engine::services::ImportSummary, std::string> result;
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
struct ManualTxStarted {
    std::string connection;
    std::expected<std::shared_ptr<engine::ops::ManualTransaction>, std::string> result;
};
// `result`: the statements the transaction held when it ended.
struct TransactionEnded {
    std::string connection;
    bool commit = false;
    std::expected<std::uint64_t, std::string> result;
};
struct NosqlOutcome {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::vector<engine::nosql::NosqlStatementResult> results;
    std::string scope;  // the console's database after the run
};
struct DocumentsGrid {
    engine::records::QueryResult grid;
    std::vector<engine::nosql::mongo::BsonDoc> documents;
};
struct DocumentsPage {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<DocumentsGrid, std::string> result;
};
// The grid is marked truncated when the document cap was reached.
struct AggregateResult {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<DocumentsGrid, std::string> result;
};
struct KeyList {
    std::vector<engine::nosql::redis::KeyInfo> keys;
    std::uint64_t cursor = 0;  // 0 when the scan is complete
};
struct KeysPage {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::expected<KeyList, std::string> result;
};
struct KeyValuePage {
    engine::nosql::redis::KeyInfo info;
    engine::nosql::redis::RedisValuePage page;
};
struct KeyGone {};
// A key of a module type: its facts only, its value is not read (nothing here can show or
// write it).
struct ModuleKey {
    engine::nosql::redis::KeyInfo info;
};
using KeyValueResult = std::variant<KeyValuePage, KeyGone, ModuleKey>;
struct KeyValue {
    TabId tab_id = 0;
    JobId job_id = 0;
    std::string key;
    std::expected<KeyValueResult, std::string> value;
};
// Carries the job id and database: only the latest key-tree job of that database applies.
struct KeyTree {
    std::string connection;
    JobId job_id = 0;
    std::uint8_t db = 0;
    std::expected<KeyList, std::string> result;  // cursor: where the key cap stopped the scan
};
// INFO section name -> its fields in the server's order.
using InfoSections = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
struct ServerInfo {
    std::string connection;
    std::optional<InfoSections> sections;  // none when INFO failed
};
struct IndexList {
    std::string connection;
    std::string database;
    std::string collection;
    JobId job_id = 0;
    std::expected<std::vector<engine::nosql::mongo::IndexInfo>, std::string> result;
};
// What the explorer reloads after a destructive NoSQL operation.
namespace refresh {
struct Tree {};
struct Documents {
    std::string database;
    std::string collection;
};
struct Indexes {
    std::string database;
    std::string collection;
};
struct RedisDb {
    std::uint8_t db = 0;
};
}  // namespace refresh
using NosqlRefresh = std::variant<refresh::Tree, refresh::Documents, refresh::Indexes, refresh::RedisDb>;
struct NosqlOpDone {
    std::string connection;
    NosqlRefresh refresh;
    bool is_error = false;
    std::string message;
};
struct Progress {
    JobId job_id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string label;
};

using WorkerEvent =
    std::variant<Connected, ConnectFailed, ConnectionTested, TablesLoaded, TableStructure, QueryOutcome, TablePage,
                 RowCount, FkRows, SubmitDone, DdlText, SchemaChanged, ExportDone, ImportDone, TransferDone,
                 ManualTxStarted, TransactionEnded, NosqlOutcome, DocumentsPage, AggregateResult, KeysPage, KeyValue,
                 KeyTree, ServerInfo, IndexList, NosqlOpDone, Progress>;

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
