// Chunked secrets over keyring entries: a base entry "<count>:<chunk 0>" plus entries
// "<account>#1" … "<account>#<count-1>", written base last so a reader never sees a count
// announcing chunks that are not there yet.
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "engine/secrets/keyring.hpp"

namespace ql::engine::secrets {

namespace {

[[nodiscard]] bool is_continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

}  // namespace

std::optional<ChunkHeader> parse_chunk_header(std::string_view base_value) {
    const auto colon = base_value.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view digits = base_value.substr(0, colon);
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    // from_chars takes no sign and no blanks, and reports overflow; the end check
    // rejects anything after the digits.
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc{} || end != digits.data() + digits.size() || count == 0) {
        return std::nullopt;
    }
    return ChunkHeader{count, base_value.substr(colon + 1)};
}

std::vector<std::string_view> split_chunks(std::string_view value, std::size_t chunk_size) {
    std::vector<std::string_view> chunks;
    std::size_t pos = 0;
    while (value.size() - pos > chunk_size) {
        std::size_t end = pos + chunk_size;
        while (end > pos && is_continuation_byte(value[end])) {
            --end;
        }
        if (end == pos) {
            // One character wider than a chunk (tiny chunk sizes only): keep it whole
            // rather than cut it, so every chunk stays readable text.
            end = pos + chunk_size;
            while (end < value.size() && is_continuation_byte(value[end])) {
                ++end;
            }
        }
        chunks.push_back(value.substr(pos, end - pos));
        pos = end;
    }
    chunks.push_back(value.substr(pos));
    return chunks;
}

std::string chunk_account(std::string_view account, std::size_t index) {
    return fmt::format("{}#{}", account, index);
}

KeyringSecretStore::KeyringSecretStore(std::unique_ptr<KeyringEntries> entries, std::size_t chunk_size)
    : entries_(std::move(entries)), chunk_size_(chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size) {}

std::expected<std::optional<std::string>, std::string> KeyringSecretStore::get(std::string_view account) {
    const std::lock_guard lock(mutex_);
    if (const auto found = known_.find(account); found != known_.end()) {
        return found->second;
    }
    if (known_empty(account)) {
        return std::nullopt;
    }
    auto value = get_uncached(account);
    if (value) {
        known_.insert_or_assign(std::string(account), *value);
    }
    return value;
}

std::expected<void, std::string> KeyringSecretStore::read_all() {
    auto all = entries_->all_passwords();
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    if (!*all) {
        return {};
    }
    // Each secret put together from its base entry and chunks, as get() would.
    std::map<std::string, std::optional<std::string>, std::less<>> known;
    for (const auto& [account, base] : **all) {
        const auto header = parse_chunk_header(base);
        if (!header) {
            continue;  // a chunk entry, or a value get() refuses
        }
        std::string value(header->chunk0);
        bool whole = true;
        for (std::size_t i = 1; whole && i < header->count; ++i) {
            const auto chunk = (*all)->find(chunk_account(account, i));
            whole = chunk != (*all)->end();
            if (whole) {
                value += chunk->second;
            }
        }
        if (whole) {
            known.emplace(account, std::move(value));
        }
    }
    const std::lock_guard lock(mutex_);
    known_ = std::move(known);
    listed_.clear();
    for (const auto& entry : **all) {
        listed_.insert(entry.first);
    }
    known_all_ = true;
    return {};
}

bool KeyringSecretStore::known_empty(std::string_view account) const {
    if (const auto found = known_.find(account); found != known_.end()) {
        return !found->second.has_value();
    }
    // Listed entries that were not put together (unreadable, incomplete) are read alone.
    return known_all_ && !listed_.contains(account);
}

std::expected<std::optional<std::string>, std::string> KeyringSecretStore::get_uncached(
    std::string_view account) {
    auto base = entries_->get_password(account);
    if (!base) {
        return std::unexpected(std::move(base.error()));
    }
    if (!*base) {
        return std::nullopt;
    }
    const auto header = parse_chunk_header(**base);
    if (!header) {
        return std::unexpected(std::string("secret enregistré illisible"));
    }
    std::string value(header->chunk0);
    for (std::size_t i = 1; i < header->count; ++i) {
        auto chunk = entries_->get_password(chunk_account(account, i));
        if (!chunk) {
            return std::unexpected(std::move(chunk.error()));
        }
        if (!*chunk) {
            return std::unexpected(std::string("secret enregistré incomplet"));
        }
        value += **chunk;
    }
    return value;
}

std::expected<void, std::string> KeyringSecretStore::set(std::string_view account, std::string_view value) {
    const std::lock_guard lock(mutex_);
    // The new entries go in before any old one is removed: a failure or crash half-way never
    // leaves the account without a value (a kept refresh token is worth keeping).
    std::size_t old_count = 0;
    if (!known_empty(account)) {  // an account known to hold nothing has no old entries
        if (const auto base = entries_->get_password(account); base && *base) {
            const auto header = parse_chunk_header(**base);
            old_count = header ? header->count : 1;
        }
    }
    // Until the outcome is known, the account is read for real.
    known_.erase(std::string(account));
    listed_.emplace(account);
    const auto chunks = split_chunks(value, chunk_size_);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (auto written = entries_->set_password(chunk_account(account, i), chunks[i]); !written) {
            return written;
        }
    }
    if (auto written = entries_->set_password(account, fmt::format("{}:{}", chunks.size(), chunks.front()));
        !written) {
        return written;
    }
    for (std::size_t i = chunks.size(); i < old_count; ++i) {
        auto deleted = entries_->delete_entry(chunk_account(account, i));
        if (!deleted) {
            return std::unexpected(std::move(deleted.error()));
        }
        if (!*deleted) {
            break;  // same rule as remove(): a gap ends the run
        }
    }
    known_.insert_or_assign(std::string(account), std::string(value));
    return {};
}

std::expected<void, std::string> KeyringSecretStore::remove(std::string_view account) {
    const std::lock_guard lock(mutex_);
    if (known_empty(account)) {
        return {};
    }
    known_.erase(std::string(account));
    listed_.emplace(account);
    auto removed = remove_uncached(account);
    if (removed) {
        known_.insert_or_assign(std::string(account), std::nullopt);
    }
    return removed;
}

std::expected<void, std::string> KeyringSecretStore::remove_uncached(std::string_view account) {
    std::size_t count = 1;  // an unreadable base entry still gets removed, alone
    if (const auto base = entries_->get_password(account); base) {
        if (!*base) {
            return {};
        }
        if (const auto header = parse_chunk_header(**base)) {
            count = header->count;
        }
    }
    if (auto deleted = entries_->delete_entry(account); !deleted) {
        return std::unexpected(std::move(deleted.error()));
    }
    for (std::size_t i = 1; i < count; ++i) {
        auto deleted = entries_->delete_entry(chunk_account(account, i));
        if (!deleted) {
            return std::unexpected(std::move(deleted.error()));
        }
        // Chunks are written 1..n-1 before their base, so the first missing one ends the
        // run; walking on would let a damaged count keep us here for billions of calls.
        if (!*deleted) {
            break;
        }
    }
    return {};
}

}  // namespace ql::engine::secrets
