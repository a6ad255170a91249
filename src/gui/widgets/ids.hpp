// Widget ids made from values (stable whatever ImGui's id stack holds) and the memory
// that keeps a widget's state between frames under its id.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <any>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace ql::gui::widgets {

class WidgetId {
public:
    constexpr WidgetId() = default;
    // The same parts give the same id in every frame and at every place of the interface.
    template <typename... Parts>
    [[nodiscard]] static WidgetId of(const Parts&... parts) {
        WidgetId id;
        (id.mix(parts), ...);
        return id;
    }
    // A sub-id of this one (e.g. its scroll area).
    template <typename Part>
    [[nodiscard]] WidgetId with(const Part& part) const {
        WidgetId id = *this;
        id.mix(part);
        return id;
    }
    [[nodiscard]] ImGuiID value() const { return value_ == 0 ? 1 : value_; }
    bool operator==(const WidgetId&) const = default;

private:
    // The length goes in first so ("ab", "c") and ("a", "bc") differ.
    void mix(std::string_view text) {
        const std::uint64_t size = text.size();
        value_ = ImHashData(&size, sizeof size, value_ ^ 0x51u);
        value_ = ImHashData(text.data(), text.size(), value_);
    }
    void mix(const char* text) { mix(std::string_view(text)); }
    template <typename T>
        requires std::integral<T> || std::is_enum_v<T>
    void mix(const T& v) {
        const auto wide = static_cast<std::uint64_t>(v);
        value_ = ImHashData(&wide, sizeof wide, value_ ^ 0x17u);
    }
    ImGuiID value_ = 0;
};

// Typed slots by id. `temp` slots are dropped when their widget went undrawn for a few
// frames; `get` slots live as long as the memory.
class Memory {
public:
    template <typename T>
    T& get(WidgetId id, int frame) {
        return slot<T>(id, frame, false);
    }
    template <typename T>
    T& temp(WidgetId id, int frame) {
        return slot<T>(id, frame, true);
    }
    template <typename T>
    [[nodiscard]] const T* find(WidgetId id) const {
        auto it = slots_.find(id.value());
        return it == slots_.end() ? nullptr : std::any_cast<T>(&it->second.value);
    }
    void remove(WidgetId id) { slots_.erase(id.value()); }
    // Drops temporary slots not touched within `keep_frames` frames before `frame`.
    void collect(int frame, int keep_frames = 3);
    [[nodiscard]] std::size_t size() const { return slots_.size(); }

private:
    struct Slot {
        std::any value;
        int last_frame = 0;
        bool temporary = false;
    };
    template <typename T>
    T& slot(WidgetId id, int frame, bool temporary) {
        Slot& s = slots_[id.value()];
        if (std::any_cast<T>(&s.value) == nullptr) {
            // A slot of another type under the same id starts over.
            s.value = T{};
        }
        s.last_frame = frame;
        s.temporary = temporary;
        return *std::any_cast<T>(&s.value);
    }
    std::unordered_map<ImGuiID, Slot> slots_;
};

}  // namespace ql::gui::widgets
