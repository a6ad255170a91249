// Every test of this module that saves the configuration or the consoles writes into a
// folder of its own, never into the user's: the folder is set before the first test, and
// the tests that set one of their own put this one back afterwards.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class ScratchConfigFolder final : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-tui-tests-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

[[maybe_unused]] auto* const kScratch = ::testing::AddGlobalTestEnvironment(new ScratchConfigFolder);

}  // namespace
