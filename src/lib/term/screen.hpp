// Frames: draw into a cell buffer, compare it with the frame before and send only the
// cells that changed, in one write wrapped in synchronized-output marks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lib/term/buffer.hpp"

namespace ql::term {

struct Size {
    std::uint16_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// Where frames go: the real terminal, or memory in tests.
class Backend {
public:
    virtual ~Backend() = default;
    [[nodiscard]] virtual std::expected<Size, std::string> size() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

class MemoryBackend final : public Backend {
public:
    explicit MemoryBackend(Size size) : size_(size) {}
    std::expected<Size, std::string> size() override { return size_; }
    std::expected<void, std::string> write(std::string_view bytes) override {
        if (fail_writes) {
            return std::unexpected(std::string("write failed"));
        }
        output.append(bytes);
        ++writes;
        return {};
    }
    void set_size(Size s) { size_ = s; }
    std::string output;
    int writes = 0;
    bool fail_writes = false;

private:
    Size size_;
};

// The bytes that turn a terminal showing `before` into `after` (same area). With `full`,
// every cell is sent after clearing the screen. The cursor is placed explicitly after any
// non-ASCII cell, so a terminal that disagrees on a width cannot shift the rest of a row.
[[nodiscard]] std::string encode_diff(const Buffer& before, const Buffer& after, bool full);

struct Frame {
    Buffer& buffer;
    [[nodiscard]] Rect area() const { return buffer.area(); }
};

class Screen {
public:
    explicit Screen(Backend& backend) : backend_(&backend) {}
    // Reads the size (a change clears and repaints everything), lets `fn` draw a fresh
    // buffer, then writes the difference once. Nothing is written when nothing changed.
    std::expected<void, std::string> draw(const std::function<void(Frame&)>& fn);
    // The cursor was shown by someone else (teardown); nothing to track here since frames
    // never show it, kept so that the caller can say so.
    void note_cursor_shown() { cursor_shown_ = true; }
    [[nodiscard]] bool cursor_shown() const { return cursor_shown_; }
    // The terminal's content is unknown (after a suspend): the next frame repaints fully.
    void invalidate() { full_ = true; }
    // A control sequence of our own that is no cell content (the clipboard write).
    std::expected<void, std::string> write_control(std::string_view bytes) { return backend_->write(bytes); }
    [[nodiscard]] std::expected<Size, std::string> size() { return backend_->size(); }
    [[nodiscard]] const Buffer& last() const { return previous_; }
    [[nodiscard]] std::size_t last_write_size() const { return last_write_; }

private:
    Backend* backend_;
    Buffer previous_;
    Buffer current_;
    bool full_ = true;
    bool cursor_shown_ = false;
    std::size_t last_write_ = 0;
};

}  // namespace ql::term
