/*
 * Tests how a release manifest becomes an offer, a "nothing newer" or an error text. The first
 * group passes JSON strings straight to release_from_manifest and needs no network; others cover
 * the AppImage, executable and marker paths. The ReleaseSiteCheck group serves manifests from a
 * local site and points check_for_update or http_get at it through environment variables, to test
 * redirects, certificates, size and time limits. The expected texts assume a running version of
 * 0.23.0.
 */
#include "peers/release_site.hpp"
#include "updater/http.hpp"
#include "updater/test_support.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ql::updater {
namespace {

using ql::testing::Route;
using testing::ScopedEnv;

// The default assets name the plain executable twice with different addresses, so a test can tell
// which one was picked. The "extra" field shows that unknown fields are accepted.
std::string manifest(const std::string& version, const std::string& assets_json = R"([
    {"name": "quietLighthouse-linux-x64.AppImage", "url": "https://x/a", "sha256": "aa"},
    {"name": "quietLighthouse-linux-x64", "url": "https://x/e", "sha256": "ee"},
    {"name": "quietLighthouse-linux-x64", "url": "https://x/second", "sha256": "ff"}])") {
    return R"({"version": ")" + version + R"(", "page_url": "https://x/page", "notes": "fixes",
               "extra": 1, "assets": )" +
           assets_json + "}";
}

TEST(ReleaseCheck, NewerReleaseWithTheFirstFittingAsset) {
    // Leading "v" letters are dropped, even two of them, and all three spellings come out as
    // 0.24.0.
    for (const std::string written : {"0.24.0", "v0.24.0", "vv0.24.0"}) {
        auto found = release_from_manifest(manifest(written), InstallKind::Executable);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(found->has_value()) << written;
        const ReleaseInfo& r = **found;
        EXPECT_EQ(semver_text(r.version), "0.24.0");
        EXPECT_EQ(r.page_url, "https://x/page");
        EXPECT_EQ(r.notes, "fixes");
        EXPECT_EQ(r.asset.url, "https://x/e");
        EXPECT_EQ(r.asset.sha256, "ee");
        EXPECT_EQ(r.kind, InstallKind::Executable);
    }
    // The same manifest gives another asset here, because the install kind decides which file name
    // is looked for.
    auto appimage = release_from_manifest(manifest("0.24.0"), InstallKind::AppImage);
    ASSERT_TRUE(appimage && appimage->has_value());
    EXPECT_EQ((*appimage)->asset.name, "quietLighthouse-linux-x64.AppImage");
    EXPECT_EQ((*appimage)->kind, InstallKind::AppImage);
}

// Success with an empty optional means there is nothing to offer, which callers can tell from a
// failed check. 0.23.0-rc.1 belongs here because a pre-release sorts before its release.
TEST(ReleaseCheck, NotNewerIsNothingWithoutError) {
    // 0.23.0+build.7 is the running version rebuilt: offering it would repeat after every install.
    for (const std::string version : {"0.23.0", "v0.23.0", "0.22.9", "0.23.0-rc.1", "0.23.0+build.7"}) {
        auto found = release_from_manifest(manifest(version), InstallKind::Executable);
        ASSERT_TRUE(found) << version << ": " << found.error();
        EXPECT_FALSE(found->has_value()) << version;
    }
}

TEST(ReleaseCheck, FailureTexts) {
    // A manifest without "assets" still parses; it fails later, as a release with no fitting file,
    // and the text names the file that was looked for.
    auto no_assets =
        release_from_manifest(R"({"version": "0.24.0", "page_url": "p"})", InstallKind::Executable);
    ASSERT_FALSE(no_assets);
    EXPECT_EQ(no_assets.error(), "release v0.24.0 has no asset quietLighthouse-linux-x64");

    auto word = release_from_manifest(manifest("latest"), InstallKind::Executable);
    ASSERT_FALSE(word);
    EXPECT_TRUE(word.error().starts_with("bad release version latest: ")) << word.error();
    // Something must follow the prefix: the parser's own reason is part of the text.
    EXPECT_GT(word.error().size(), std::string("bad release version latest: ").size());

    // Each body is paired with a part its error must contain. The empty part for "not json" is
    // found in any text, so only the common prefix is checked there.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {R"({"version": "0.24.0"})", "missing field `page_url`"},
        {R"({"version": "0.24.0", "page_url": "p", "version": "0.25.0"})", "duplicate field `version`"},
        {R"({"version": 24, "page_url": "p"})", "invalid type"},
        {"not json", ""},
    };
    for (const auto& [body, part] : broken) {
        auto found = release_from_manifest(body, InstallKind::Executable);
        ASSERT_FALSE(found) << body;
        EXPECT_TRUE(found.error().starts_with("parsing release manifest: ")) << found.error();
        EXPECT_NE(found.error().find(part), std::string::npos) << found.error();
    }
}

TEST(ReleaseCheck, SkippedVersionMustMatchExactly) {
    auto found = release_from_manifest(manifest("0.24.0"), InstallKind::Executable);
    ASSERT_TRUE(found && found->has_value());
    const ReleaseInfo& r = **found;
    EXPECT_FALSE(is_skipped_version(r, std::nullopt));
    EXPECT_TRUE(is_skipped_version(r, "0.24.0"));
    EXPECT_TRUE(is_skipped_version(r, "v0.24.0"));
    // Two numbers are not a full version, so this matches nothing instead of standing for 0.24.0.
    EXPECT_FALSE(is_skipped_version(r, "0.24"));
    EXPECT_FALSE(is_skipped_version(r, "0.24.1"));
    // Build metadata counts when skipping: a user who skipped 0.24.0 is still offered
    // 0.24.0+build.7, and only the full text skips it.
    auto build = release_from_manifest(manifest("0.24.0+build.7"), InstallKind::Executable);
    ASSERT_TRUE(build && build->has_value());
    EXPECT_FALSE(is_skipped_version(**build, "0.24.0"));
    EXPECT_TRUE(is_skipped_version(**build, "0.24.0+build.7"));
}

// APPIMAGE alone is not enough, since a program started from within some other AppImage inherits
// that variable. The running executable must also lie below APPDIR.
TEST(ReleaseCheck, AppImageOnlyWhenTheExecutableLiesInsideAppdir) {
    const auto exe = current_exe();
    ASSERT_TRUE(exe) << exe.error();
    const std::string folder = exe->parent_path().string();
    struct Case {
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        bool expected;
    };
    // A folder further up counts as well, and a trailing slash changes nothing. The folder with
    // "x" added shares no whole path component at its end, so an APPDIR that merely looks similar
    // is refused.
    const std::vector<Case> cases = {
        {"/apps/ql.AppImage", folder, true},
        {"/apps/ql.AppImage", folder + "/", true},
        {"/apps/ql.AppImage", exe->parent_path().parent_path().string(), true},
        {"/apps/ql.AppImage", std::nullopt, false},
        {"/apps/ql.AppImage", "", false},
        {"/apps/ql.AppImage", "/somewhere/else", false},
        {"/apps/ql.AppImage", folder + "x", false},
        {std::nullopt, folder, false},
        {"", folder, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("APPIMAGE", c.appimage).set("APPDIR", c.appdir);
        const auto found = appimage_path();
        EXPECT_EQ(found.has_value(), c.expected) << c.appimage.value_or("-") << " " << c.appdir.value_or("-");
        if (found) {
            EXPECT_EQ(*found, std::filesystem::path("/apps/ql.AppImage"));
        }
    }
}

// After an update was renamed over the running program, relaunching and linking must use
// the path, not the system's name for the replaced file.
TEST(ReleaseCheck, ReplacedExecutableIsNamedByItsPath) {
    const auto dir = std::filesystem::temp_directory_path() / "ql-exe-link-test";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "quietLighthouse") << "new";
    // Linux adds " (deleted)" to the link of a running program whose file was replaced. This file
    // really bears that ending, so its name must be kept whole, while "quietLighthouse (deleted)"
    // does not exist and loses the ending.
    std::ofstream(dir / "odd (deleted)") << "a file really named so";
    EXPECT_EQ(exe_path_from_link((dir / "quietLighthouse (deleted)").string()), dir / "quietLighthouse");
    EXPECT_EQ(exe_path_from_link((dir / "odd (deleted)").string()), dir / "odd (deleted)");
    EXPECT_EQ(exe_path_from_link((dir / "quietLighthouse").string()), dir / "quietLighthouse");
    std::filesystem::remove_all(dir);
}

TEST(ReleaseCheck, LastCheckFileLiesBesideTheConfiguration) {
    ScopedEnv env;
    const auto dir = std::filesystem::temp_directory_path() / "ql-last-check-test";
    env.set("QUIETLIGHTHOUSE_CONFIG_DIR", dir.string());
    const auto path = last_update_check_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "last_update_check");
    std::filesystem::remove_all(dir);
}

// Against the loopback release site: the manifest is read over verified HTTPS only.
class ReleaseSiteCheck : public ::testing::Test {
protected:
    // The site's certificate is verified against its own CA file. With APPIMAGE absent
    // appimage_path finds nothing, even when the tests themselves are started from an AppImage.
    void SetUp() override {
        env_.set(std::string(CA_FILE_VAR), site_.ca_file()).set("APPIMAGE", std::nullopt);
    }
    // Takes effect at the next check_for_update, so a test can move to another route midway.
    void use(const std::string& path) { env_.set(std::string(MANIFEST_URL_VAR), site_.url(path)); }

    ql::testing::ReleaseSite site_;
    ScopedEnv env_;
};

TEST_F(ReleaseSiteCheck, FindsTheNewerReleaseAndIdentifiesItself) {
    site_.set("/quietLighthouse/latest.json", Route::ok(manifest("v0.24.0")));
    use("/quietLighthouse/latest.json");
    auto found = check_for_update();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(semver_text((*found)->version), "0.24.0");
    // One entry means that the check made exactly one request.
    EXPECT_EQ(site_.user_agents(), std::vector<std::string>{"quietLighthouse/0.23.0"});

    // The same address now serves the running version, which gives success without a release.
    site_.set("/quietLighthouse/latest.json", Route::ok(manifest("0.23.0")));
    found = check_for_update();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
}

TEST_F(ReleaseSiteCheck, FollowsHttpsRedirectsOnly) {
    site_.set("/moved.json", Route::ok(manifest("0.24.0")));
    // The target is HTTPS too, so the redirect is followed and the manifest behind it is read.
    site_.redirect("/latest.json", site_.url("/moved.json"));
    use("/latest.json");
    auto found = check_for_update();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->has_value());

    // Now the target is plain HTTP. The error names the address first asked for, not the one the
    // redirect led to.
    site_.redirect("/latest.json", site_.plain_url("/moved.json"));
    found = check_for_update();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("request to " + site_.url("/latest.json") + " failed: "))
        << found.error();

    // Here the very first request is plain HTTP, so the refusal does not depend on a redirect.
    env_.set(std::string(MANIFEST_URL_VAR), site_.plain_url("/moved.json"));
    found = check_for_update();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("request to " + site_.plain_url("/moved.json") + " failed: "))
        << found.error();
    EXPECT_EQ(site_.plain_hits(), 0) << "nothing is ever fetched in the clear";
}

TEST_F(ReleaseSiteCheck, RequestFailures) {
    use("/missing.json");
    auto found = check_for_update();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              "request to " + site_.url("/missing.json") + " failed: The requested URL returned error: 404");

    // A server whose certificate the trust store does not vouch for.
    site_.set("/latest.json", Route::ok(manifest("0.24.0")));
    use("/latest.json");
    // The route itself would succeed; only the CA file has changed, so the failure comes from
    // verifying the certificate.
    env_.set(std::string(CA_FILE_VAR), site_.other_ca_file());
    found = check_for_update();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("request to " + site_.url("/latest.json") + " failed: "))
        << found.error();
}

TEST_F(ReleaseSiteCheck, ManifestBodyLimits) {
    // Equals the default max_body of HttpLimits.
    const std::size_t cap = 10'485'760;
    std::string exact = manifest("0.24.0");
    // White space after the JSON value is allowed, so the padded body has exactly 10,485,760 bytes
    // and still parses.
    exact.append(cap - exact.size(), ' ');
    site_.set("/exact.json", Route::ok(exact));
    use("/exact.json");
    auto found = check_for_update();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->has_value());

    // One more byte, 10,485,761, crosses the limit, though the JSON is still valid.
    site_.set("/big.json", Route::ok(exact + " "));
    use("/big.json");
    found = check_for_update();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "reading release manifest: the body is larger than 10485760 bytes");

    // A lone 0xE9 byte opens a three-byte UTF-8 sequence that never follows. The body is refused
    // while being read, before any JSON parsing.
    site_.set("/latin1.json", Route::ok(manifest("0.24.0") + "\xE9"));
    use("/latin1.json");
    found = check_for_update();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "reading release manifest: stream did not contain valid UTF-8");
}

TEST_F(ReleaseSiteCheck, TimeLimitsSeparateTheHeadFromTheBody) {
    site_.set("/late-head", Route::late_head("x", std::chrono::milliseconds(1500)));
    // The head is due after 1,500 ms, so the 300 ms head limit must end the transfer long before
    // the total of ten seconds.
    HttpLimits head_limit;
    head_limit.head = std::chrono::milliseconds(300);
    head_limit.total = std::chrono::seconds(10);
    auto got = http_get(site_.url("/late-head"), head_limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, HttpFailure::Stage::Request);
    EXPECT_EQ(got.error().message, "no response within 0.3 s");

    site_.set("/slow-body", Route::slow_body(std::string(64, 'x'), std::chrono::milliseconds(200)));
    // The head limit stays at 0, so only the total applies. It runs out after the head has come,
    // which is why the failure belongs to the body stage.
    HttpLimits total_limit;
    total_limit.total = std::chrono::milliseconds(500);
    got = http_get(site_.url("/slow-body"), total_limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, HttpFailure::Stage::Body) << got.error().message;
}

}  // namespace
}  // namespace ql::updater
