// The result grid as a widget: keys, mouse, cell menu, quick filter, table and status
// bar over one `GridState`; what the grid cannot do alone comes back as a `GridAction`.
#pragma once

#include "gui/fk/targets.hpp"
#include "gui/grid/paste.hpp"
#include "gui/grid/state.hpp"
#include "gui/grid/view.hpp"
#include "gui/widgets/ids.hpp"
#include "gui/widgets/ui.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::grid {

// Borrowed for one frame.
struct GridInput {
    std::span<const std::optional<fk::FkTarget>> fk_columns{};
    std::span<const std::string> referencing{};
    std::optional<std::pair<std::size_t, bool>> server_sort{};
    const QueryResult* result = nullptr;
    // The owner's number for this result: a new result gets a new number.
    std::uint64_t result_generation = 0;
    bool editable = false;
    bool server_order = false;
    // What an untouched cell of an added row shows, by column; a column past the end shows
    // "DEFAULT" (the server's default). A Redis stream's id column shows "*".
    std::span<const std::string_view> unset_labels{};
};

namespace action {
struct FollowForeignKey {
    CellPos cell;
    bool open_in_tab = false;
    bool operator==(const FollowForeignKey&) const = default;
};
struct None {
    bool operator==(const None&) const = default;
};
struct SortRequested {
    std::size_t column = 0;
    bool operator==(const SortRequested&) const = default;
};
struct Submit {
    bool operator==(const Submit&) const = default;
};
struct Reverted {
    bool operator==(const Reverted&) const = default;
};
struct CursorMoved {
    bool operator==(const CursorMoved&) const = default;
};
struct Export {
    bool operator==(const Export&) const = default;
};
struct OpenReferencing {
    RowRef row;
    std::size_t index = 0;
    bool operator==(const OpenReferencing&) const = default;
};
}  // namespace action

using GridAction = std::variant<action::FollowForeignKey, action::None, action::SortRequested, action::Submit,
                                action::Reverted, action::CursorMoved, action::Export, action::OpenReferencing>;

// What the table and its cell menu report, one per frame (a later one replaces an
// earlier one). The order of the alternatives is the menu's fixed numbering.
namespace cell {
struct SelectCell { CellPos cell; };
struct DragStartCell { CellPos cell; bool extend = false; };
struct DragStartRow { RowRef row; bool extend = false; };
struct ExtendToCell { CellPos cell; };
struct SelectRow { RowRef row; bool extend = false; };
struct EditCell { CellPos cell; };
struct CopySelectionCsv {};
struct SetSelectionNull {};
struct CopyValue { CellPos cell; };
struct CopyRow { CellPos cell; };
struct SetCellNull { CellPos cell; };
struct SetCellEmpty { CellPos cell; };
struct SetCellDefault { CellPos cell; };
struct AddRow {};
struct ToggleDeleteRow { RowRef row; };
struct FollowForeignKey { CellPos cell; bool open_in_tab = false; };
struct OpenReferencing { std::size_t index = 0; RowRef row; };
}  // namespace cell

using CellAction = std::variant<cell::SelectCell, cell::DragStartCell, cell::DragStartRow, cell::ExtendToCell,
                                cell::SelectRow, cell::EditCell, cell::CopySelectionCsv, cell::SetSelectionNull,
                                cell::CopyValue, cell::CopyRow, cell::SetCellNull, cell::SetCellEmpty,
                                cell::SetCellDefault, cell::AddRow, cell::ToggleDeleteRow, cell::FollowForeignKey,
                                cell::OpenReferencing>;

// What the cell menu is built from.
struct CellMenuContext {
    CellPos cell;
    bool row_deleted = false;
    bool in_selection = false;
    bool editable = false;
    std::optional<fk::FkTarget> target{};
    std::span<const std::string> referencing{};
};

// The menu's items as (label, action), separators as empty labels: the same list the
// popup draws, so it can be checked without a frame.
struct MenuItem {
    std::string label;
    std::optional<CellAction> action;  // none: a separator, or the related-tables submenu
    bool submenu = false;
};
[[nodiscard]] std::vector<MenuItem> cell_menu_items(const CellMenuContext& context);

// What an untouched cell of an added row shows in column `col`.
[[nodiscard]] std::string_view unset_cell_label(const GridInput& input, std::size_t col);
// The label of a cell: at most 256 characters, then "…".
[[nodiscard]] std::string cut_cell_text(std::string_view text);
// Width of the row-number column for `rows` rows shown.
[[nodiscard]] float gutter_width(std::size_t rows);
// The status line's count text ("12 / 340 lignes · …").
[[nodiscard]] std::string grid_status_text(const GridState& state, const QueryResult& result);
// The header label of a column in the parts it is drawn in (key and link icons, name, sort caret)
// and its hover text.
// `text` as it fits in `width` drawn with `font`: when longer, cut at a whole character and
// ended with "…" (kept in `buffer`), so a clipped cell says it is cut.
[[nodiscard]] std::string_view fitted_cell_text(ImFont* font, std::string_view text, float width, std::string& buffer);

struct HeaderPart {
    std::string text;
    bool accent = false;
    bool strong = false;
    bool operator==(const HeaderPart&) const = default;
};
[[nodiscard]] std::vector<HeaderPart> header_parts(const engine::records::Column& column, bool has_target,
                                                   std::optional<bool> sort_ascending);
[[nodiscard]] std::string header_hover(const engine::records::Column& column,
                                       const std::optional<fk::FkTarget>& target);

// Results up to this many rows are filtered and sorted within one frame; larger ones a
// slice per frame (`order_budget`).
inline constexpr std::size_t kOrderAtOnceRows = 20000;
[[nodiscard]] std::optional<std::chrono::microseconds> order_budget(const QueryResult& result);

void request_grid_focus(widgets::Ui& ui, widgets::WidgetId id);
GridAction show_grid(widgets::Ui& ui, widgets::WidgetId id, GridState& state, const GridInput& input);

}  // namespace ql::gui::grid
