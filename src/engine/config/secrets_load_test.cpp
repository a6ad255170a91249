#include "engine/config/secrets_load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

namespace ql::engine::config {
namespace {

// The read runs on its own thread: start returns while the store still blocks, waiters
// get the result once it is in, and a stop request frees a waiter early.
TEST(SecretsLoad, StartsWithoutWaitingAndHandsTheResultToEveryWaiter) {
    std::promise<void> release;
    auto released = release.get_future().share();
    AppConfig config;
    config.connections.push_back(ConnectionConfig{});
    config.connections[0].name = "a";
    auto load = SecretsLoad::start(config, [released](AppConfig& read) -> std::expected<void, std::string> {
        released.wait();
        read.connections[0].password = "pw";
        return {};
    });
    EXPECT_FALSE(load->ready());

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return load->wait(stop.get_token()); });
    stop.request_stop();
    EXPECT_EQ(stopped.get(), nullptr);

    // A waiter is let go only once `done` has run: a window that waits before it goes
    // never has its waker called afterwards.
    std::atomic<int> done{0};
    load->on_done([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
    });
    release.set_value();
    const auto* result = load->wait();
    EXPECT_EQ(done.load(), 1);
    ASSERT_TRUE(result != nullptr && result->has_value());
    EXPECT_EQ((*result)->connections[0].password, "pw");
    EXPECT_TRUE(load->ready());
    load->on_done([&] { ++done; });  // already in: runs at once, on this thread
    EXPECT_EQ(done.load(), 2);
}

TEST(SecretsLoad, AStoreErrorIsTheResult) {
    auto load = SecretsLoad::start(AppConfig{}, [](AppConfig&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("keyring locked"));
    });
    const auto* result = load->wait();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, std::unexpected(std::string("keyring locked")));
}

}  // namespace
}  // namespace ql::engine::config
