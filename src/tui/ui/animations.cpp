/*
 * Draws motion over an already rendered frame. The state is seeded once; apply_animations then
 * turns the loop's age into the time passed since the previous call and advances the effects by
 * it, while the border pulse depends on the absolute age alone. Sweeps run first, then the pulses,
 * then the opening dialog, so each step works on the cells the earlier ones left. Finished effects
 * are removed from the state, and an empty sweep list is what marks the start-up as over.
 */
#include "tui/ui/animations.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "tui/ui/widgets/widgets.hpp"
#include "tui/ui/frame.hpp"
#include "tui/ui/modals/transfer.hpp"

namespace ql::tui {

using term::Ms;
using term::Rect;

namespace {

// Indexed by panel number, not by rank, so a panel enters from the same side whatever order the
// seed gives.
constexpr std::array<term::Sweep, 6> kDirections{term::Sweep::LeftToRight, term::Sweep::TopToBottom,
                                                 term::Sweep::BottomToTop, term::Sweep::RightToLeft,
                                                 term::Sweep::LeftToRight, term::Sweep::TopToBottom};

// Centres a w by h box. Callers clamp both sizes to the area first, or the offset would go
// negative.
Rect box(std::uint16_t w, std::uint16_t h, Rect area) {
    return Rect{u16(area.x + (area.width - w) / 2), u16(area.y + (area.height - h) / 2), w, h};
}

}  // namespace

LoopAnimations start_animations(std::uint64_t seed) {
    LoopAnimations a;
    a.seed = seed;
    std::array<std::size_t, 6> order{};
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Fisher–Yates on the seed: the rank of each panel in the start-up order.
    std::uint64_t s = seed;
    for (std::size_t i = order.size() - 1; i > 0; --i) {
        s = term::mix64(s);
        std::swap(order[i], order[s % (i + 1)]);
    }
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
        const std::size_t panel = order[rank];
        // Starts are 200 ms apart and a sweep lasts 600 ms, so they overlap: rank 5 starts at
        // 1,000 ms and ends at 1,600 ms. Adding panel + 1 to the seed gives each sweep its own
        // pattern.
        a.sweeps.emplace_back(panel, term::delay(Ms{200 * static_cast<int>(rank)},
                                                 term::sweep_in(kDirections[panel], 15, 3, term::kBlack, Ms{600},
                                                                term::Ease::CircOut, term::mix64(seed + panel + 1))));
    }
    return a;
}

bool startup_effects_running(const LoopAnimations& animations) { return !animations.sweeps.empty(); }

bool is_border_glyph(std::string_view symbol) {
    static constexpr std::array<std::string_view, 30> kGlyphs{
        "─", "│", "┌", "┐", "└", "┘", "├", "┤", "┬", "┴", "┼", "═", "║", "╔", "╗",
        "╚", "╝", "╠", "╣", "╦", "╩", "╬", "╭", "╮", "╯", "╰", "▏", "▕", "▁", "▔"};
    return std::find(kGlyphs.begin(), kGlyphs.end(), symbol) != kGlyphs.end();
}

void pulse_border(term::Buffer& buf, Rect rect, double ms) {
    rect = rect.intersect(buf.area());
    if (rect.width < 2 || rect.height < 2) {
        return;
    }
    // The sine is scaled to 0..1, so saturation runs from 40 to 85 and lightness from 25 to 55.
    // One breath takes 2π / 0.003, about 2,094 ms; at 0 ms x is 0.5, giving 62.5 and 40.
    const double x = (std::sin(0.003 * ms) + 1.0) / 2.0;
    const term::Color color = term::Color::hsl(210, 40 + 45 * x, 25 + 30 * x);
    const auto paint = [&](std::uint32_t cx, std::uint32_t cy) {
        term::Cell* cell = buf.at(u16(cx), u16(cy));
        if (cell != nullptr && !cell->skip && is_border_glyph(cell->symbol())) {
            cell->fg = color;
        }
    };
    for (std::uint32_t cx = rect.x; cx < rect.right(); ++cx) {
        paint(cx, rect.y);
        paint(cx, rect.bottom() - 1);
    }
    // The corners were painted with the top and bottom rows, so the sides leave those out.
    for (std::uint32_t cy = rect.y + 1u; cy + 1 < rect.bottom(); ++cy) {
        paint(rect.x, cy);
        paint(rect.right() - 1, cy);
    }
}

term::Effect coalesce_effect(std::chrono::milliseconds duration, std::uint64_t seed) {
    return term::coalesce(duration, term::Ease::CircOut, seed);
}

std::optional<Rect> dialog_rect(const AppState& state, Rect area) {
    switch (state.modal) {
        case TuiModal::None: return std::nullopt;
        case TuiModal::NewConnection:
        case TuiModal::EditConnection: return modal_popup_area(state, area);
        case TuiModal::EditRow:
        case TuiModal::AddRow:
        case TuiModal::SchemaDialog:
        case TuiModal::ValueViewer: return centered_rect(70, 80, area);
        case TuiModal::DeleteRow: return centered_rect(50, 20, area);
        case TuiModal::Truncate:
        case TuiModal::BatchTruncate:
        case TuiModal::BatchExport:
        case TuiModal::BatchImport:
        case TuiModal::Export:
        case TuiModal::Import: return transfer_popup_area(state, area);
        case TuiModal::NoSqlTransfer: return centered_rect(60, 70, area);
        case TuiModal::FolderPrompt: {
            // Six tenths of the width, at least 30 columns but never more than the area: 100 gives
            // 60, 40 gives 30, and 20 gives 20.
            const std::uint16_t w =
                std::min<std::uint16_t>(area.width, std::max<std::uint16_t>(30, u16(area.width * 6u / 10u)));
            return box(w, std::min<std::uint16_t>(area.height, 6), area);
        }
        case TuiModal::NoSqlConfirm: return centered_rect(60, 30, area);
        case TuiModal::IndexList: return centered_rect(70, 60, area);
        case TuiModal::NoSqlForm: return centered_rect(60, 40, area);
    }
    return std::nullopt;
}

void apply_animations(term::Buffer& buf, Rect area, const AppState& state, LoopAnimations& animations,
                      std::chrono::milliseconds since_start) {
    if (state.no_animations) {
        return;
    }
    // Clamped so that a time earlier than the previous frame's cannot run effects backwards.
    const Ms elapsed = std::max(since_start - animations.last, Ms{0});
    animations.last = since_start;
    const auto areas = panel_areas(state, area);
    for (auto& [panel, effect] : animations.sweeps) {
        // A sweep over an empty panel does not age. It stays in the list and plays once the panel
        // has room, and until then startup_effects_running stays true.
        if (!areas[panel].empty()) {
            (void)effect.process(elapsed, buf, areas[panel]);
        }
    }
    std::erase_if(animations.sweeps, [](const auto& sweep) { return sweep.second.done(); });
    const double ms = static_cast<double>(since_start.count());
    const std::size_t focused = static_cast<std::size_t>(state.focus);
    // Painted after the sweeps, so the pulse colour wins on the focused panel's border.
    pulse_border(buf, areas[focused], ms);
    const auto popup = dialog_rect(state, area);
    if (popup) {
        pulse_border(buf, *popup, ms);
    }
    // Going straight from one dialog to another also counts as an opening, and closing drops an
    // unfinished effect.
    if (state.modal != animations.dialog_modal) {
        animations.dialog_modal = state.modal;
        animations.dialog.reset();
        if (state.modal != TuiModal::None) {
            animations.seed = term::mix64(animations.seed);
            animations.dialog = coalesce_effect(Ms{400}, animations.seed);
            // A new dialog starts from its first frame, whatever time has passed.
            if (popup) {
                (void)animations.dialog->process(Ms{0}, buf, *popup);
            }
            // Leaves before the step below, which would otherwise add this frame's elapsed time to
            // the new effect.
            return;
        }
    }
    if (animations.dialog && popup) {
        (void)animations.dialog->process(elapsed, buf, *popup);
        if (animations.dialog->done()) {
            animations.dialog.reset();
        }
    }
}

std::chrono::milliseconds loop_wait(const AppState& state, bool startup_effects_running) {
    if (state.no_animations) {
        return std::chrono::milliseconds(250);
    }
    return std::chrono::milliseconds(startup_effects_running ? 16 : 33);
}

}  // namespace ql::tui
