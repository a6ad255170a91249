/*
 * Draws a NoSQL form as a framed popup with one labelled field on every second row. Empty fields
 * show a grey placeholder, which for a new key's value depends on the type entered in another
 * field. The focused field gets either arrows, if it has a fixed set of choices, or a text cursor.
 * Fields that do not fit the popup's height are left out.
 */
#include "tui/ui/modals/nosql_parts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::nosql_parts {

namespace {

// Fields not labelled "Valeur" use their own placeholder. The comparison is on the displayed
// label, so changing that text in the form also means changing it here.
std::string_view value_placeholder(const NoSqlFormState& form, const FormField& field) {
    if (field.label != "Valeur") {
        return field.placeholder;
    }
    // The type is read from the second field, so a NewKey form has to keep it at index 1. The size
    // test guards that access.
    if (!std::holds_alternative<form_kind::NewKey>(form.kind) || form.fields.size() < 2) {
        return {};
    }
    const std::string& type = form.fields[1].value;
    if (type == "set" || type == "list") {
        return R"(["a", "b"])";
    }
    if (type == "zset") {
        return R"({"membre": 1.5})";
    }
    if (type == "hash") {
        return R"({"champ": "valeur"})";
    }
    if (type == "stream") {
        return R"({"champ": "valeur"} (une entrée))";
    }
    return "texte";
}

}  // namespace

void draw_form(term::Buffer& buf, Rect area, const NoSqlFormState& form) {
    const Rect popup = centered_rect(60, 40, area);
    frame(buf, popup, fmt::format(" {} (Tab champ suivant, Entrée valider, Échap annuler) ", form.title), term::kCyan);
    const std::uint16_t width = minus(popup.width, 4);
    for (std::size_t i = 0; i < form.fields.size(); ++i) {
        const std::size_t y = popup.y + 1 + 2 * i;
        // Stops once the row after this field would reach the popup's bottom, which keeps fields
        // off the border.
        if (y + 1 >= popup.bottom()) {
            break;
        }
        const auto& f = form.fields[i];
        const bool focused = i == form.focus;
        const Style style = fg(focused ? term::kCyan : term::kGray);
        std::vector<Span> spans{{fmt::format("{}: ", f.label), style}, {f.value, style}};
        // Tested before the placeholder, so a focused choice field shows its arrows even when its
        // value is empty.
        if (focused && !f.choices.empty()) {
            spans.push_back({" (←/→)", fg(term::kDarkGray)});
        } else if (f.value.empty()) {
            spans.push_back({std::string(value_placeholder(form, f)), fg(term::kDarkGray)});
        }
        buf.set_line(u16(popup.x + 2), u16(y), Line(std::move(spans)), width);
        if (focused && f.choices.empty()) {
            // The 4 is 2 columns of inset plus the ": " after the label. form.cursor is a byte
            // offset, cut to the value's length before characters are counted.
            const std::size_t col = popup.x + 4 + base::char_count(f.label) +
                                    base::char_count(std::string_view(f.value).substr(0, std::min(form.cursor, f.value.size())));
            draw_text_cursor(buf, u16(std::min<std::size_t>(col, popup.x + 2 + (width > 0 ? width - 1 : 0))), u16(y));
        }
    }
}

}  // namespace ql::tui::nosql_parts
