// The one shape every SQL engine hands results back in: columns, rows of text cells
// (stored compactly in one buffer), counts and flags; the display name of each engine
// kind; and the tests for the two reserved mark texts.
#pragma once

#include <algorithm>
#include <cassert>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <new>
#include <cstring>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "engine/config/config.hpp"

namespace ql::engine::records {

using config::DbType;

// Elapsed milliseconds are carried 128 bits wide so no clock arithmetic can wrap them.
__extension__ using ExecutionMillis = unsigned __int128;

// Whole-text comparisons: a longer cell that merely starts with a mark is ordinary text.
[[nodiscard]] constexpr bool is_null_mark(std::string_view cell) noexcept {
    return cell == base::NULL_MARK;
}
[[nodiscard]] constexpr bool is_absent_mark(std::string_view cell) noexcept {
    return cell == base::ABSENT_MARK;
}

// "PostgreSQL", "MySQL", …: the engine's name as messages show it (never the flavour).
[[nodiscard]] std::string_view db_type_name(DbType type) noexcept;

struct Column {
    std::string name;
    std::string type_name;
    bool nullable = true;
    bool is_primary_key = false;

    bool operator==(const Column&) const = default;
};

namespace detail {

// A growable array of trivially copyable values kept with malloc/realloc: growing a large
// result moves its pages (glibc remaps big blocks) instead of copying every byte again.
template <typename T>
requires std::is_trivially_copyable_v<T>
class GrowBuffer {
public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer& other) { assign(other.data_, other.size_); }
    GrowBuffer(GrowBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    GrowBuffer& operator=(const GrowBuffer& other) {
        if (this != &other) {
            assign(other.data_, other.size_);
        }
        return *this;
    }
    GrowBuffer& operator=(GrowBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~GrowBuffer() { std::free(data_); }

    [[nodiscard]] const T* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    void append(const T* values, std::size_t count) {
        if (count == 0) {
            return;
        }
        if (capacity_ - size_ < count) {
            grow_to(std::max(size_ + count, capacity_ < 32 ? std::size_t{64} : capacity_ * 2));
        }
        std::memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
    }
    void push_back(T value) { append(&value, 1); }
    void reserve(std::size_t wanted) {
        if (wanted > capacity_) {
            grow_to(wanted);
        }
    }
    void shrink_to_fit() {
        if (size_ == 0) {
            std::free(data_);
            data_ = nullptr;
            capacity_ = 0;
        } else if (capacity_ > size_) {
            grow_to(size_);
        }
    }

    friend bool operator==(const GrowBuffer& a, const GrowBuffer& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_ * sizeof(T)) == 0);
    }

private:
    void grow_to(std::size_t wanted) {
        void* moved = std::realloc(data_, wanted * sizeof(T));
        if (moved == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<T*>(moved);
        capacity_ = wanted;
    }
    void assign(const T* values, std::size_t count) {
        size_ = 0;
        reserve(count);
        if (count > 0) {
            std::memcpy(data_, values, count * sizeof(T));
        }
        size_ = count;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace detail

// Random-access iterator over the positions of a source that hands out the item at a
// position by value: a pointer to a store (rows), or a row view held by copy (cells), so
// an iterator never points into a temporary view.
template <typename Source, typename Item>
class IndexIterator {
public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using reference = Item;

    IndexIterator() = default;
    IndexIterator(Source source, std::size_t index) noexcept : source_(source), index_(index) {}

    Item operator*() const {
        if constexpr (std::is_pointer_v<Source>) {
            return (*source_)[index_];
        } else {
            return source_[index_];
        }
    }
    Item operator[](difference_type n) const { return *(*this + n); }

    IndexIterator& operator++() noexcept {
        ++index_;
        return *this;
    }
    IndexIterator operator++(int) noexcept {
        auto old = *this;
        ++index_;
        return old;
    }
    IndexIterator& operator--() noexcept {
        --index_;
        return *this;
    }
    IndexIterator operator--(int) noexcept {
        auto old = *this;
        --index_;
        return old;
    }
    IndexIterator& operator+=(difference_type n) noexcept {
        index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
        return *this;
    }
    IndexIterator& operator-=(difference_type n) noexcept { return *this += -n; }
    friend IndexIterator operator+(IndexIterator it, difference_type n) noexcept { return it += n; }
    friend IndexIterator operator+(difference_type n, IndexIterator it) noexcept { return it += n; }
    friend IndexIterator operator-(IndexIterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) noexcept {
        return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) noexcept {
        return a.index_ == b.index_;
    }
    friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) noexcept {
        return a.index_ <=> b.index_;
    }

private:
    Source source_{};
    std::size_t index_ = 0;
};

// One row of a RowStore: a view that stays valid while the store is neither changed nor
// destroyed.
class RowView {
public:
    using iterator = IndexIterator<RowView, std::string_view>;

    RowView() = default;
    RowView(const char* bytes, const std::uint64_t* ends, std::uint64_t start, std::size_t width) noexcept
        : bytes_(bytes), ends_(ends), start_(start), width_(width) {}

    [[nodiscard]] std::size_t size() const noexcept { return width_; }
    [[nodiscard]] bool empty() const noexcept { return width_ == 0; }
    // The cell of `column`, which must be below size().
    [[nodiscard]] std::string_view operator[](std::size_t column) const noexcept {
        assert(column < width_);
        const std::uint64_t begin = column == 0 ? start_ : ends_[column - 1];
        return {bytes_ + begin, static_cast<std::size_t>(ends_[column] - begin)};
    }
    [[nodiscard]] iterator begin() const noexcept { return {*this, 0}; }
    [[nodiscard]] iterator end() const noexcept { return {*this, width_}; }

    friend bool operator==(const RowView& a, const RowView& b) noexcept { return std::ranges::equal(a, b); }

private:
    const char* bytes_ = nullptr;
    const std::uint64_t* ends_ = nullptr;  // end offset of each cell of this row
    std::uint64_t start_ = 0;              // offset of the row's first cell
    std::size_t width_ = 0;
};

// Immutable-once-written rows of text cells: every cell's bytes one after another in one
// buffer, plus one 64-bit end offset per cell (8 bytes of overhead a cell, whatever the
// size of the result). Every row has the same number of cells, fixed by the first row.
class RowStore {
public:
    using iterator = IndexIterator<const RowStore*, RowView>;

    RowStore() = default;
    // Handy for literal results: RowStore{{"1", "a"}, {"2", "b"}}.
    RowStore(std::initializer_list<std::initializer_list<std::string_view>> rows);

    // The cells must not view this store's own text. Rows must all have width() cells once
    // the first row is in; in a release build a shorter row is padded with empty cells and
    // a longer one cut, so the store stays well formed.
    template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
    void append_row(R&& cells) {
        std::size_t taken = 0;
        for (auto&& cell : cells) {
            if (row_count_ > 0 && taken == width_) {
                assert(!"row wider than the rows before it");
                break;
            }
            push_cell(std::string_view(cell));
            ++taken;
        }
        finish_row(taken);
    }
    void append_row(std::initializer_list<std::string_view> cells) {
        append_row(std::span<const std::string_view>(cells.begin(), cells.size()));
    }

    // Capacity for `cells` cells and `text_bytes` bytes of cell text in all, as an engine
    // that knows its row and column counts up front can ask for.
    void reserve(std::size_t cells, std::size_t text_bytes);

    [[nodiscard]] std::size_t size() const noexcept { return row_count_; }
    [[nodiscard]] bool empty() const noexcept { return row_count_ == 0; }
    // Cells per row; 0 until the first row is in.
    [[nodiscard]] std::size_t width() const noexcept { return width_; }
    // Bytes of cell text held.
    [[nodiscard]] std::size_t text_bytes() const noexcept { return bytes_.size(); }
    // Gives back spare capacity when it exceeds 1/16 of what is in use, so a store built
    // by growing does not keep up to twice its text.
    void trim_spare_capacity();
    // Bytes the store has allocated: text and offsets, spare capacity included.
    [[nodiscard]] std::size_t held_bytes() const noexcept {
        return bytes_.capacity() + ends_.capacity() * sizeof(std::uint64_t);
    }

    // Row `row`, which must be below size().
    [[nodiscard]] RowView operator[](std::size_t row) const noexcept {
        assert(row < row_count_);
        const std::size_t first = row * width_;
        const std::uint64_t start = first == 0 ? 0 : ends_.data()[first - 1];
        return {bytes_.data(), ends_.data() + first, start, width_};
    }
    [[nodiscard]] iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] iterator end() const noexcept { return {this, row_count_}; }

    // Same rows and cells; two empty stores are equal whatever width they were given.
    friend bool operator==(const RowStore& a, const RowStore& b) noexcept {
        if (a.row_count_ != b.row_count_) {
            return false;
        }
        return a.row_count_ == 0 || (a.width_ == b.width_ && a.ends_ == b.ends_ && a.bytes_ == b.bytes_);
    }

private:
    void push_cell(std::string_view cell);
    void finish_row(std::size_t taken);

    detail::GrowBuffer<char> bytes_;
    detail::GrowBuffer<std::uint64_t> ends_;
    std::size_t width_ = 0;
    std::size_t row_count_ = 0;
};

static_assert(std::random_access_iterator<RowStore::iterator>);
static_assert(std::random_access_iterator<RowView::iterator>);

// The outcome of one SQL text.
struct QueryResult {
    std::vector<Column> columns;
    RowStore rows;
    // With rows: how many rows `rows` holds; without: the count the server reported.
    std::uint64_t rows_affected = 0;
    bool count_unknown = false;
    ExecutionMillis execution_time_ms = 0;
    bool truncated = false;
    std::vector<std::string> primary_key;

    bool operator==(const QueryResult&) const = default;
};

}  // namespace ql::engine::records

// "{}" of a DbType is its display name, as the engine's French messages need it.
template <>
struct fmt::formatter<ql::engine::config::DbType> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(ql::engine::config::DbType type, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(ql::engine::records::db_type_name(type), ctx);
    }
};
