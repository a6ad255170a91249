// The editor and grid sheet, run under Xvfb by the window tests:
//   gui_editor_sheet DIR [--desktop | --fields]
// A coloured SQL editor above a 1,000 x 300 grid. Prints "ready" once drawn, then one
// "editor ..." line whenever the text, caret or selection changes and one "grid ..." line
// when a cell is clicked. F5 saves DIR/editor-dark.png, F6 switches to light and saves
// DIR/editor-light.png, F12 quits: the test drives it with real keys only. With --desktop
// the theme is "System" and "desktop dark" / "desktop light" is printed as it changes.
// With --fields the sheet is a table of text fields instead (one-line, password, multi-line
// box) over values that must keep their bytes: "field I X Y" gives each field's centre once
// drawn, then "field I hex=…" its text whenever it changes; F5 saves DIR/fields.png.
#include "engine/sql/lexer.hpp"
#include "gui/platform/host.hpp"
#include "../sheet_host.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/field_testing.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>
#include <stb_image_write.h>

#include <cstdio>
#include <string>

namespace {

using namespace ql::gui;
using namespace ql::gui::widgets;

// Flushed at each line, since the test follows the output while the sheet is still running and
// sends its keys accordingly.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The consoles' palette, light and dark, by token kind.
constexpr ImU32 kLight[] = {IM_COL32(122, 46, 201, 255), IM_COL32(154, 106, 0, 255), IM_COL32(30, 123, 52, 255),
                            IM_COL32(0, 110, 150, 255),  IM_COL32(176, 42, 42, 255), IM_COL32(128, 128, 128, 255),
                            IM_COL32(32, 32, 32, 255),   IM_COL32(0, 122, 102, 255), IM_COL32(96, 96, 96, 255),
                            IM_COL32(32, 32, 32, 255)};
// Both palettes are indexed by the numeric value of a token's kind, so their ten entries must
// follow the order of the lexer's kinds. A kind added there needs a colour in each, or the lookup
// would read past the end.
constexpr ImU32 kDark[] = {IM_COL32(198, 139, 255, 255), IM_COL32(242, 201, 76, 255),  IM_COL32(140, 211, 140, 255),
                           IM_COL32(108, 199, 232, 255), IM_COL32(240, 124, 124, 255), IM_COL32(128, 128, 128, 255),
                           IM_COL32(224, 224, 224, 255), IM_COL32(127, 216, 200, 255), IM_COL32(160, 160, 160, 255),
                           IM_COL32(224, 224, 224, 255)};

// Two digits per byte, so that a value with line breaks or control bytes still prints on one line:
// "é" in UTF-8 gives c3a9. The cast matters where char is signed, as bytes from 0x80 up would
// otherwise be formatted as negative numbers.
std::string hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

// One field of each kind per value.
class FieldsApp : public platform::HostApp {
public:
    explicit FieldsApp(std::string dir) : dir_(std::move(dir)) {
        // Laid out kind by kind: with n values, fields 0 to n-1 are one-line, n to 2n-1 passwords
        // and 2n to 3n-1 multi-line. update() relies on this order to find a field's text.
        for (int kind = 0; kind < 3; ++kind) {
            for (const auto& value : widgets::testing::byte_cases()) texts_.push_back(value.text);
        }
        // Starts as empty strings, so a field with text prints its hex on the first frame, while
        // one whose value is empty prints nothing until it changes.
        shown_.resize(texts_.size());
    }

    void update(Ui& ui) override {
        if (ui.keys().consume(kNoMods, Key::F5) > 0) shot_ = true;
        if (ui.keys().consume(kNoMods, Key::F12) > 0) ui.request_close();
        apply_theme(ui.theme(), Theme::Dark);
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("fields", nullptr, ImGuiWindowFlags_NoDecoration);
        const std::size_t per_kind = widgets::testing::byte_cases().size();
        const char* kinds[] = {"une ligne", "mot de passe", "plusieurs lignes"};
        if (ImGui::BeginTable("fields", 4)) {
            // The table is filled across, so the "field" lines do not come in index order: 0, n,
            // 2n, then 1, n+1 and so on.
            for (std::size_t row = 0; row < per_kind; ++row) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::TextUnformatted(widgets::testing::byte_cases()[row].what);
                for (std::size_t kind = 0; kind < 3; ++kind) {
                    ImGui::TableSetColumnIndex(static_cast<int>(kind) + 1);
                    const std::size_t i = kind * per_kind + row;
                    TextFieldOptions options;
                    options.hint = kinds[kind];
                    options.width = -1.0F;
                    options.password = kind == 1;
                    options.multiline = kind == 2;
                    options.height = kind == 2 ? 60.0F : 0.0F;
                    // Taken before the field is drawn; with the item's far corner afterwards it
                    // gives the horizontal middle. The height is a fixed 10 pixels below the top,
                    // which falls near the top of the 60-pixel box too.
                    const ImVec2 at = ImGui::GetCursorScreenPos();
                    (void)text_field(ui, WidgetId::of("field", i), texts_[i], options);
                    const ImVec2 end = ImGui::GetItemRectMax();
                    // This is the third frame, as the counter moves at the end of update(), which
                    // leaves the table two frames to settle its columns. "ready" follows at the
                    // end of the same frame, after every position.
                    if (frames_ == 2) {
                        say(fmt::format("field {} {} {}", i, static_cast<int>((at.x + end.x) / 2),
                                        static_cast<int>(at.y + 10.0F)));
                    }
                    // Compared after the field has run, so an edit is reported in the frame that
                    // made it.
                    const std::string now = hex(texts_[i]);
                    if (now != shown_[i]) {
                        shown_[i] = now;
                        say(fmt::format("field {} hex={}", i, now));
                    }
                }
            }
            ImGui::EndTable();
        }
        ImGui::End();
        if (++frames_ == 3) say("ready");
        // Three further frames are asked for at the start, and more while a picture is pending,
        // because capture() counts frames. Otherwise the sheet asks for none.
        if (frames_ < 4 || shot_) ui.repaint();
    }

    void capture(int width, int height) {
        // Saves on the third frame since the key, and the counter stands still while no picture is
        // wanted.
        if (!shot_ || ++shot_frames_ < 3) return;
        const std::vector<unsigned char> rgb = platform::read_frame_rgb(width, height);
        const std::string path = dir_ + "/fields.png";
        stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3);
        say("shot fields");
        shot_ = false;
        shot_frames_ = 0;
    }

private:
    std::string dir_;
    std::vector<std::string> texts_;
    std::vector<std::string> shown_;
    int frames_ = 0;
    bool shot_ = false;
    int shot_frames_ = 0;
};

// Draws the editor above the grid in one window and prints what changes in either. `shot_` links
// the two halves: update() puts the picture's name in it, capture() saves under that name and
// empties it, and an empty string means nothing is pending.
class SheetApp : public platform::HostApp {
public:
    SheetApp(std::string dir, bool desktop) : dir_(std::move(dir)), desktop_(desktop) {
        text_ = "-- orders of the week\nSELECT id, name, total\nFROM orders\nWHERE total > 100 AND name <> 'é'\nORDER BY id;\n";
    }

    void update(Ui& ui) override {
        if (ui.keys().consume(kNoMods, Key::F5) > 0) shot_ = "dark";
        // Nothing sets `light_` back, so F5 has to be used before F6: afterwards the picture named
        // "dark" would be drawn with the light theme.
        if (ui.keys().consume(kNoMods, Key::F6) > 0) {
            light_ = true;
            shot_ = "light";
        }
        if (ui.keys().consume(kNoMods, Key::F12) > 0) ui.request_close();
        if (desktop_) {
            // "System" follows what the host hands over from the desktop.
            apply_theme(ui.theme(), Theme::System);
            const std::string shown = ui.theme().dark_in_use() ? "dark" : "light";
            // The remembered value starts empty, so the first frame always prints a line; later
            // ones print only on a change.
            if (shown != desktop_shown_) say("desktop " + (desktop_shown_ = shown));
        } else {
            apply_theme(ui.theme(), light_ ? Theme::Light : Theme::Dark);
        }

        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("sheet", nullptr, ImGuiWindowFlags_NoDecoration);
        const WidgetId editor_id = WidgetId::of("console", 1);
        // Asked for once, so typing reaches the editor without a click; asking on every frame
        // would keep taking the focus back from whatever was clicked.
        if (frames_ == 0) ui.focus().request(editor_id);
        editor::EditorOptions options;
        options.min_height = 260.0F;
        options.hint = "SELECT * FROM …";
        const bool dark = !light_;
        // Changes together with the palette the colouring function has captured.
        options.colouring_key = dark ? 1 : 0;
        options.colouring = [dark](LayoutJob& job) {
            for (const auto& token : ql::engine::sql::sql_tokenize(job.text)) {
                const ImU32 c = (dark ? kDark : kLight)[static_cast<int>(token.kind)];
                // Neighbours of the same colour share one section, stretched to the later token's
                // end. Tokens at 0-6 and 7-9 in one colour give a single section 0-9, with the gap
                // taken in.
                if (!job.sections.empty() && job.sections.back().colour == c) {
                    job.sections.back().end = token.end;
                } else {
                    job.sections.push_back({token.start, token.end, c});
                }
            }
        };
        // A fixed 300 pixels high, scrolling by itself, so a longer text does not push the grid
        // down.
        ImGui::BeginChild("editor-scroll", {0, 300}, false);
        const editor::EditorOutput out = editor::text_editor(ui, editor_id, text_, options);
        ImGui::EndChild();
        // The {:?} format quotes the text and escapes its line breaks, which keeps the whole state
        // on one output line.
        const std::string state = fmt::format("editor cursor={} selection={} text={:?}", out.cursor,
                                              out.selection ? fmt::format("{}-{}", out.selection->first, out.selection->second) : "none",
                                              text_);
        if (state != last_state_) {
            say(state);
            last_state_ = state;
        }

        GridOptions grid;
        // The 300,000 cells are not stored anywhere: headers and values are made by the callbacks
        // when asked for.
        grid.rows = 1000;
        grid.columns = 300;
        grid.header = [](std::size_t c) { return fmt::format("colonne_{}", c); };
        grid.cell = [](ImDrawList* list, GridCell cell, const Rect& rect) {
            // With fewer than 1,000 columns each cell's number is unique and tells where it is:
            // row 2, column 5 shows 2005.
            const std::string v = fmt::format("{}", cell.row * 1000 + cell.column);
            list->AddText({rect.min.x + 4.0F, rect.min.y + 3.0F}, ImGui::GetColorU32(ImGuiCol_Text), v.c_str());
        };
        // Every kind of tint in view: the cursor (the clicked cell), a selection, an edited
        // cell and an inserted row, below the cursor.
        const std::size_t below = grid_cursor_.row;
        grid.cursor = grid_cursor_;
        // From the starting cursor at row 1, rows 3 and 4 are selected in columns 1 and 2, row 5
        // has its first cell tinted as edited, and row 6 is tinted as inserted.
        grid.selection = std::make_pair(GridCell{below + 2, 1}, GridCell{below + 3, 2});
        grid.tint = [below](GridCell c) {
            return c.row == below + 5 ? kGridInsertedTint : c.row == below + 4 && c.column == 0 ? kGridEditTint : 0U;
        };
        grid.cell_menu = [](GridCell) { ImGui::MenuItem("Copier"); };
        const GridResponse r = grid_view(ui, WidgetId::of("grid", 1), grid);
        if (r.clicked) {
            // Stored once the grid is drawn, so the cursor and the tints below it move with the
            // next frame.
            grid_cursor_ = *r.clicked;
            say(fmt::format("grid clicked {} {}", r.clicked->row, r.clicked->column));
        }
        ImGui::End();

        if (++frames_ == 3) say("ready");
        if (frames_ < 4) ui.repaint();
        // capture() needs three frames to save, and no input may come after the key to bring them.
        if (!shot_.empty()) ui.repaint();
    }

    void capture(int width, int height) {
        if (shot_.empty()) return;
        if (++shot_frames_ < 3) return;  // the new theme has settled
        const std::vector<unsigned char> rgb = platform::read_frame_rgb(width, height);
        const std::string path = dir_ + "/editor-" + shot_ + ".png";
        stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3);
        say("shot " + shot_);
        shot_.clear();
        shot_frames_ = 0;
    }

private:
    std::string dir_;
    bool desktop_ = false;
    GridCell grid_cursor_{1, 1};
    std::string desktop_shown_;
    std::string text_;
    std::string last_state_;
    std::string shot_;
    int shot_frames_ = 0;
    bool light_ = false;
    int frames_ = 0;
};

}  // namespace

// Only the second argument is compared, and in full: with any other word there the plain editor
// sheet runs.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_editor_sheet DIR [--desktop | --fields]\n", stderr);
        return 2;
    }
    const bool desktop = argc > 2 && std::string(argv[2]) == "--desktop";
    if (argc > 2 && std::string(argv[2]) == "--fields") {
        return ql::gui::testing::run_sheet("fields sheet", "quietLighthouse-fields-sheet",
                                           [&] { return std::make_unique<FieldsApp>(argv[1]); });
    }
    return ql::gui::testing::run_sheet("editor sheet", "quietLighthouse-editor-sheet",
                                       [&] { return std::make_unique<SheetApp>(argv[1], desktop); });
}
