// The documents tab sheet, run under Xvfb by the window tests:
//   gui_documents_sheet DIR
// Draws one documents tab in each state a user meets (edits waiting and a failed write, a
// projection, a page loading, a write running, an empty collection, a narrow panel), saves
// DIR/documents-NAME.png for each and prints "shot NAME" and how wide its content came
// ("content NAME WIDTH of AVAILABLE"), then closes.
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "gui/grid/state.hpp"
#include "gui/platform/host.hpp"
#include "../sheet_host.hpp"
#include "gui/tabs/views/nosql_view.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>
#include <stb_image_write.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

using namespace ql::gui;
namespace mongo = ql::engine::nosql::mongo;

// Each line is flushed as it is written, since stdout sent to a log file is otherwise held back
// until its buffer fills.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Turns shell-style document texts into the grid and documents a tab holds, in the order given. A
// text that does not parse is reported and left out, so the rows after it move up by one and the
// fixed row numbers used in the phases would point elsewhere.
worker::DocumentsGrid page_of(const std::vector<std::string>& texts) {
    std::vector<mongo::BsonDoc> documents;
    for (const auto& text : texts) {
        if (auto parsed = mongo::parse_shell_document(text)) {
            documents.push_back(std::move(*parsed));
        } else {
            say("bad document " + text);
        }
    }
    // The names bind to parts of one returned pair-like value and are not moved on their own,
    // hence the explicit moves on the next line.
    auto [grid, shown] = mongo::documents_to_grid(std::move(documents), false, std::chrono::steady_clock::now());
    return {std::move(grid), std::move(shown)};
}

// One state to draw. The name becomes part of the PNG's name and of the printed lines, where the
// test matches it with \w+, so it must be letters, digits or underscores. `set` is run once, on
// the tab as the phase before left it.
struct Phase {
    std::string name;
    float width = 1000.0F;
    std::function<void(tabs::Tab&)> set;
};

// Walks one tab through `phases_`: update() prepares and draws the phase at `phase_`, capture()
// counts its frames, saves the picture and moves on. The tab is never rebuilt between phases, so
// their order matters and each `set` has to undo what it does not want from the one before.
class DocumentsSheet : public platform::HostApp {
public:
    explicit DocumentsSheet(std::string dir) : dir_(std::move(dir)) {
        tab_.id = 1;
        tab_.connection = "mongo";
        tab_.title = "shop.people";
        tab_.kind = tabs::new_documents_state("shop", "people_with_a_rather_long_collection_name");
        const std::string huge(300, 'x');
        // The phases that need this page capture it by value, because they run long after the
        // constructor has returned.
        const auto full = page_of({
            "{_id: ObjectId(\"65a1b2c3d4e5f60718293a4b\"), name: \"Ada Lovelace\", age: 36, "
            "born: ISODate(\"1815-12-10T00:00:00Z\"), address: { city: \"London\", street: \"St James's Square\" }}",
            "{_id: ObjectId(\"65a1b2c3d4e5f60718293a4c\"), name: \"Bob\", age: 25, tags: [\"a\", \"b\"]}",
            "{_id: ObjectId(\"65a1b2c3d4e5f60718293a4d\"), name: \"Cy\", age: 41, score: 2.5}",
            fmt::format("{{_id: 4, name: \"{}\", age: null}}", huge),
            "{_id: 5, name: \"Eve\", a_field_with_a_very_long_name_that_does_not_fit_its_column: true}",
            "{_id: 6, name: \"Fay\", age: 52}",
        });
        phases_ = {
            {"pending",
             1000.0F,
             [this, full](tabs::Tab& t) {
                 auto& docs = *t.documents();
                 // The sort in force and the text in its field get the same value. It is only text
                 // here: page_of() is not given it, so the rows stay in the order listed. No later
                 // phase clears it.
                 docs.sort = docs.sort_input = "{age: -1}";
                 // The page goes in before anything else touches the grid: the edits below need
                 // `docs.documents`, which is dereferenced for its grid.
                 tabs::apply_documents_page(docs, full);
                 docs.row_count = 6;
                 auto& g = docs.documents_grid;
                 const auto& r = docs.documents->grid;
                 // Rows count from 0 in the list above: 1 is Bob, whose 25 becomes 26, 2 is Cy,
                 // and the deleted 5 is Fay. With the inserted row, the tab has changed, deleted
                 // and new rows waiting at once.
                 grid::set_cell_value(g, r, grid::RowKind::Row, 1, 2, "26");
                 grid::set_cell_value(g, r, grid::RowKind::Row, 2, 1, "Cyril");
                 grid::delete_grid_row(g, {grid::RowKind::Row, 5});
                 grid::add_inserted_row(g, r);
                 // Any cell edit still open is dropped before the new row's value is set directly.
                 grid::cancel_cell_edit(g);
                 grid::set_cell_value(g, r, grid::RowKind::Inserted, 0, 1, "Gus");
                 g.cursor = {grid::RowKind::Row, 1, 2};
                 docs.submit_error =
                     "Modification interrompue : 2 modifications appliquées, échec : document introuvable (_id "
                     "ObjectId(\"65a1b2c3d4e5f60718293a4d\"))";
                 say("ready");
             }},
            {"submitting", 1000.0F, [](tabs::Tab& t) {
                 // No page is applied here, so the edits made for "pending" are still in the tab
                 // while the write runs.
                 t.documents()->submit_error.reset();
                 // update() turns a filled slot into a flag for the view, so what counts there is
                 // that it holds a number, not which one.
                 t.slots[worker::Slot::Submit] = 7;
             }},
            {"projection",
             1000.0F,
             [](tabs::Tab& t) {
                 // Ends the write begun by the phase before, which would otherwise show as still
                 // running.
                 t.slots[worker::Slot::Submit].reset();
                 auto& docs = *t.documents();
                 docs.projection = docs.projection_input = "{ name: 1, age: 1 }";
                 tabs::apply_documents_page(docs, page_of({"{_id: 1, name: \"Ada\", age: 36}",
                                                           "{_id: 2, name: \"Bob\", age: 25}"}));
                 docs.documents_grid.cursor = {grid::RowKind::Row, 0, 1};
             }},
            {"loading",
             1000.0F,
             [full](tabs::Tab& t) {
                 auto& docs = *t.documents();
                 docs.projection.clear();
                 docs.projection_input.clear();
                 tabs::apply_documents_page(docs, full);
                 // An unset count means the total is not known, unlike the 0 of the empty
                 // collection below.
                 docs.row_count.reset();
                 t.slots[worker::Slot::Load] = 8;
             }},
            {"empty",
             1000.0F,
             [](tabs::Tab& t) {
                 t.slots[worker::Slot::Load].reset();
                 auto& docs = *t.documents();
                 tabs::apply_documents_page(docs, page_of({}));
                 docs.row_count = 0;
                 docs.find_error = tabs::FindError{0, "Accolade fermante attendue (position 12)"};
             }},
            {"narrow",
             540.0F,
             [full](tabs::Tab& t) {
                 auto& docs = *t.documents();
                 docs.find_error.reset();
                 tabs::apply_documents_page(docs, full);
                 docs.row_count = 123456;
                 docs.page = 12;
                 // Replaces "Ada Lovelace" in the first row, so this phase also has an edit
                 // waiting in the narrow panel.
                 grid::set_cell_value(docs.documents_grid, docs.documents->grid, grid::RowKind::Row, 0, 1, "Ada");
                 docs.documents_grid.cursor = {grid::RowKind::Row, 0, 1};
             }},
        };
    }

    void update(widgets::Ui& ui) override {
        if (phase_ >= phases_.size()) {
            ui.request_close();
            return;
        }
        widgets::apply_theme(ui.theme(), widgets::Theme::Dark);
        const Phase& phase = phases_[phase_];
        // `frame_` leaves 0 only in capture(), so this relies on a capture after each update; a
        // second update at 0 would run `set` again and repeat its edits.
        if (frame_ == 0) {
            phase.set(tab_);
        }
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        // Where the central panel sits beside the explorer.
        ImGui::SetNextWindowPos({280.0F, 0.0F});
        ImGui::SetNextWindowSize({phase.width, size.y});
        ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
        (void)tabs::show_documents_tab(ui, tab_, tabs::NosqlTabContext{true, tab_.slots[worker::Slot::Load].has_value(),
                                                                         false, tab_.slots[worker::Slot::Submit].has_value(),
                                                                         false});
        // Read before End(), while this is still the current window. ImGui works out ContentSize
        // in Begin() from what the previous frame laid out, so a phase's first frame still carries
        // the width of the phase before.
        const ImGuiWindow* window = ImGui::GetCurrentWindow();
        content_ = window->ContentSize.x;
        // ContentSize leaves the padding out, so both sides are taken off here too: a 540 panel
        // with a padding of 8 would leave 524.
        available_ = window->Size.x - 2.0F * window->WindowPadding.x;
        ImGui::End();
        // No input arrives to bring new frames, so the sheet asks for the next one itself until
        // the last phase is done.
        ui.repaint();
    }

    void capture(int width, int height) {
        // The count goes from 1 to 6 and the sixth frame is the one saved. Once the phases are
        // over the first test ends the check, and `phases_` is not indexed past its end.
        if (phase_ >= phases_.size() || ++frame_ < kFrames) {
            return;
        }
        const std::string name = phases_[phase_].name;
        const std::vector<unsigned char> rgb = platform::read_frame_rgb(width, height);
        stbi_write_png(fmt::format("{}/documents-{}.png", dir_, name).c_str(), width, height, 3, rgb.data(),
                       width * 3);
        // Rounded to whole numbers because the test reads integers: 524.4 is printed as 524.
        say(fmt::format("content {} {:.0f} of {:.0f}", name, content_, available_));
        say("shot " + name);
        // Back to 0, which makes the next update run the following phase's `set`.
        frame_ = 0;
        ++phase_;
    }

private:
    static constexpr int kFrames = 6;
    std::string dir_;
    tabs::Tab tab_;
    std::vector<Phase> phases_;
    std::size_t phase_ = 0;
    int frame_ = 0;
    // Measured by update() and printed by capture() for the same frame.
    float content_ = 0.0F;
    float available_ = 0.0F;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_documents_sheet DIR\n", stderr);
        return 2;
    }
    return ql::gui::testing::run_sheet("documents sheet", "quietLighthouse-documents-sheet",
                                       [&] { return std::make_unique<DocumentsSheet>(argv[1]); });
}
