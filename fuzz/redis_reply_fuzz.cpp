// Console replies from a Redis server become text and grids without crashing, whatever the
// command they answer; a grid's rows are as wide as its columns. The first line holds the
// command's words, the rest the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nosql/redis/replies.hpp"
#include "engine/nosql/redis/values.hpp"
#include "lib/resp/reply.hpp"

namespace redis = ql::engine::nosql::redis;

namespace {

void check_grid(const ql::engine::records::QueryResult& grid) {
    if (!grid.rows.empty() && grid.rows.width() != grid.columns.size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string_view command = input.substr(0, line_end);
    const std::string_view bytes = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    std::vector<std::string> words;
    std::istringstream split{std::string(command)};
    for (std::string word; split >> word;) {
        words.push_back(word);
    }

    ql::resp::ReplyParser parser;
    parser.feed(bytes);
    for (int replies = 0; replies < 8; ++replies) {
        auto next = parser.next();
        if (!next || !*next) {
            break;
        }
        const ql::resp::Reply& reply = **next;
        (void)redis::format_reply(reply, false);
        (void)redis::reply_cell_text(reply);
        check_grid(redis::reply_array_grid(reply, 50));
        if (!words.empty()) {
            check_grid(redis::reply_grid(words, reply));
            check_grid(redis::reply_grid(words, reply, 3));
        }
        if (const auto pairs = redis::reply_to_pairs(reply)) {
            (void)redis::parse_scored_members(*pairs);
        }
        (void)redis::reply_to_stream_entries(reply);
    }
    return 0;
}
