// Drawing of the table-data tab (toolbar, pager, filter row, error line, the page's grid)
// and of the DDL tab. Drawing only fills requests; the window applies them after the frame.
#pragma once

#include "engine/sql/completion.hpp"
#include "gui/fk/targets.hpp"
#include "gui/grid/mod.hpp"
#include "gui/tabs/data_tab.hpp"
#include "gui/widgets/ui.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ql::gui::tabs {

// The connection's transaction mode as the toggle shows it.
struct TxView {
    enum class Kind : std::uint8_t { NotOpen, Auto, Starting, Manual };
    Kind kind = Kind::NotOpen;
    bool busy = false;
    std::uint64_t pending = 0;
    bool active = false;
    bool failed = false;
};

// What the WHERE and ORDER BY inputs complete with: the table's columns from the
// connection, or, while those are not known, the columns of the page on screen.
class FilterColumns : public engine::sql::SchemaProvider {
public:
    FilterColumns(const engine::sql::SchemaProvider& inner, const engine::records::QueryResult* page)
        : inner_(&inner), page_(page) {}
    [[nodiscard]] engine::sql::IdentifierQuotes quotes() const override { return inner_->quotes(); }
    [[nodiscard]] std::optional<engine::config::DbType> engine() const override { return inner_->engine(); }
    [[nodiscard]] std::vector<std::string> table_names() const override { return {}; }
    [[nodiscard]] std::optional<std::vector<engine::sql::CompletionColumn>> columns(
        const engine::sql::TableRef& table) const override;

private:
    const engine::sql::SchemaProvider* inner_;
    const engine::records::QueryResult* page_;
};

struct DataTabContext {
    bool connection_open = false;
    // Completion over the tab's connection (none: keywords and the page's columns only).
    const engine::sql::SchemaProvider* schema = nullptr;
    bool submitting = false;
    TxView tx;
    // The foreign-key target of each page column and the tables pointing at this one, once
    // the table's structure is loaded.
    std::span<const std::optional<fk::FkTarget>> fk_columns{};
    std::span<const std::string> referencing{};
};

struct DataTabRequests {
    std::optional<TableChange> change;
    bool submit = false;
    bool export_page = false;  // the grid's export command: write the loaded page to a file
    bool show_ddl = false;
    std::optional<int> tx_request;  // 0 automatic, 1 manual, 2 Commit, 3 Rollback
    // A foreign key to follow, or the rows pointing at a row to open.
    std::optional<grid::action::FollowForeignKey> follow;
    std::optional<grid::action::OpenReferencing> referencing;
};

DataTabRequests show_table_data_tab(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state,
                                    const DataTabContext& context);

// The mode combo, and in manual mode the pending count with Commit and Rollback.
std::optional<int> show_tx_mode_toggle(widgets::Ui& ui, std::uint64_t key, const TxView& view);

// True when the user asked for the text again.
bool show_ddl_tab(widgets::Ui& ui, const DdlTabState& state, bool connection_open);

}  // namespace ql::gui::tabs
