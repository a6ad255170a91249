// The process-wide store on a desktop without a Secret Service: a child process whose
// session bus address leads nowhere must fall back to memory and say so once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "engine/secrets/secrets.hpp"

namespace ql::engine::secrets {
namespace {

[[nodiscard]] int count_of(const std::string& text, std::string_view needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Runs in the child: prints what it saw and exits.
[[noreturn]] void use_store_without_secret_service() {
    std::string dir = (std::filesystem::temp_directory_path() / "ql-secrets-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::exit(2);
    }
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QUIETLIGHTHOUSE_LOG", "quietLighthouse::engine::secrets=warn", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    ::unsetenv("DISPLAY");  // no bus autolaunch through X11
    ql::base::init_logging();

    const auto first = secret_store();
    const auto again = secret_store();
    const bool same = &first.store == &again.store && first.persistent == again.persistent;
    const bool stored = first.store.set("quietLighthouse:test", "valeur é").has_value();
    const auto read = again.store.get("quietLighthouse:test");
    const bool round_trip = stored && read && *read == std::optional<std::string>("valeur é");

    std::ifstream log(std::filesystem::path(dir) / "debug.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string prefix = "OS credential store unusable, secrets kept for this session: ";
    const auto at = text.str().find(prefix);
    const bool has_reason = at != std::string::npos && at + prefix.size() < text.str().size() &&
                            text.str()[at + prefix.size()] != '\n';
    std::filesystem::remove_all(dir);

    std::fprintf(stderr, "warnings=%d reason=%d persistent=%d same=%d round_trip=%d\n",
                 count_of(text.str(), prefix), has_reason ? 1 : 0, first.persistent ? 1 : 0, same ? 1 : 0,
                 round_trip ? 1 : 0);
    std::exit(0);
}

TEST(SecretStoreDeathTest, WithoutSecretServiceFallsBackToMemoryAndWarnsOnce) {
    // A fresh process: the store is a once-per-process choice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(use_store_without_secret_service(), testing::ExitedWithCode(0),
                "warnings=1 reason=1 persistent=0 same=1 round_trip=1");
}

}  // namespace
}  // namespace ql::engine::secrets
