// The documents and keys tabs on screen: what the central view passes them, what they ask
// for in a frame, and how that request is carried out after the drawing.
#pragma once

#include "gui/app/app.hpp"
#include "gui/grid/mod.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <variant>

namespace ql::gui::tabs {

struct NosqlTabContext {
    bool connected = false;
    bool loading = false;      // a page or a scan runs
    bool value_loading = false;
    bool submitting = false;
    bool aggregating = false;
    // What the find inputs and the pipeline complete with; none while not connected.
    const app::OpenConnection* connection = nullptr;
};

struct SelectKeyRow {
    std::size_t row = 0;
};
struct RunPipeline {};
// The document editor on a new document, the selected one, or a copy of it without _id.
struct DocumentAsk {
    enum class Kind : std::uint8_t { New, Edit, Duplicate };
    Kind kind = Kind::New;
};
// The documents grid's pending edits written by _id.
struct SubmitDocuments {};
// The export dialog of the tab's collection.
struct ExportDocuments {};
// The aggregation's result written to a file, as any result grid's.
struct ExportAggregation {};
using NosqlTabRequest = std::variant<KeysAction, SelectKeyRow, DocumentsChange, RunPipeline, DocumentAsk,
                                     SubmitDocuments, ExportDocuments, ExportAggregation>;

[[nodiscard]] NosqlTabContext nosql_tab_context(const app::App& app, const Tab& tab);
// The string value as indented JSON when it is a JSON object or array, worked out again
// only when the text changed.
[[nodiscard]] const std::optional<std::string>& string_json_rendering(KeysState& keys);
// What an action of the documents grid asks of the tab: a header click sorts on the server,
// Submit writes the pending edits (only over an editable page that has some), Export opens
// the collection's export dialog; none when the tab cannot do it now.
[[nodiscard]] std::optional<NosqlTabRequest> documents_grid_request(const grid::GridAction& action,
                                                                    const DocumentsState& docs,
                                                                    const NosqlTabContext& context);
std::optional<NosqlTabRequest> show_keys_tab(widgets::Ui& ui, Tab& tab, const NosqlTabContext& context);
std::optional<NosqlTabRequest> show_documents_tab(widgets::Ui& ui, Tab& tab, const NosqlTabContext& context);
void apply_nosql_tab_request(app::App& app, TabId tab, NosqlTabRequest request);
// The first load of a tab whose connection is open: the page and count, or the first scan.
void start_first_nosql_load(app::App& app, Tab& tab);

}  // namespace ql::gui::tabs
