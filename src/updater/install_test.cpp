/*
 * Runs the install steps against a local release site and a temporary folder, so that real files
 * are downloaded, written and renamed without touching the installed program. The fixture points
 * TMPDIR into its own tree and trusts the site's certificate through an environment variable. Each
 * test then publishes a body, calls a step and compares the error text, the file's contents and
 * mode, and the staging names left in the tree.
 */
#include "updater/install.hpp"
#include "base/test_child_process.hpp"
#include "peers/release_site.hpp"
#include "updater/staging.hpp"
#include "updater/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace ql::updater {
namespace {

namespace fs = std::filesystem;
using ql::testing::Route;
using testing::ScopedEnv;

std::string read_file(const fs::path& path) {
    return base::testing::read_whole_file(path.string());
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// lstat reports on the path itself, so a link put in place of the file would not pass for it. The
// mask keeps the permission bits together with the set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every name under `dir` that starts with the staging prefix.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    // The search is recursive, so one call on the root covers both the staging area in "tmp" and
    // the program's folder "bin".
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(STAGING_PREFIX)) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root_ / "tmp");
        fs::create_directory(root_ / "bin");
        // With TMPDIR inside the root, the staging folders that the code creates are within reach
        // of leftovers().
        env_.set("TMPDIR", (root_ / "tmp").string()).set(std::string(CA_FILE_VAR), site_.ca_file());
    }

    // Publishes `body` at `path` and describes it as a manifest would. An empty `digest` is
    // replaced by the right one, so a test of an asset without a digest has to build its
    // ManifestAsset by hand.
    ManifestAsset asset(const std::string& path, const std::string& body, std::string digest = {}) {
        site_.set(path, Route::ok(body));
        return ManifestAsset{"quietLighthouse-linux-x64", site_.url(path),
                             digest.empty() ? sha256_hex(body) : std::move(digest)};
    }

    testing::TempDir dir_{"ql-install"};
    // Initialised from `dir_`, so it must stay declared after it.
    const fs::path root_ = dir_.path();
    ql::testing::ReleaseSite site_;
    ScopedEnv env_;
};

TEST_F(Install, DigestIsRequiredAndComparedIgnoringCaseOnly) {
    const std::string body = "#!/bin/sh\necho new\n";
    const std::string digest = sha256_hex(body);
    ASSERT_EQ(digest.size(), 64U);
    std::string upper_digest = digest;
    for (auto& c : upper_digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto got = download_verified(asset("/a", body, upper_digest), HttpLimits{});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, body);

    // Well formed but wrong: it passes the format check, and the comparison after the download has
    // to catch it.
    const std::string zeros(64, '0');
    got = download_verified(asset("/a", body, zeros), HttpLimits{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "checksum mismatch (expected " + zeros + ", got " + digest + ")");

    // Anything but 64 hexadecimal digits is refused before the download, and not repeated.
    for (const std::string& bad : {digest + " ", digest + "\n", digest.substr(1), "\x1b]0;pwned\x07" + digest,
                                   std::string(64, 'g')}) {
        // No route was set for this address, so an attempted download would end in some other
        // error than the one expected. The exact match also shows that the bad text is not echoed,
        // escape characters included.
        got = download_verified(ManifestAsset{"x", site_.url("/never-asked"), bad}, HttpLimits{});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "release asset has a malformed sha256; refusing to install");
    }

    site_.set("/a", Route::ok(body));
    // An absent digest is refused with a message of its own, even though the body is there to be
    // fetched.
    got = download_verified(ManifestAsset{"x", site_.url("/a"), ""}, HttpLimits{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "release asset has no sha256; refusing to install");
}

TEST_F(Install, DownloadFailures) {
    HttpLimits small;
    small.max_body = 100;
    // One byte over the limit of 100.
    auto got = download_verified(asset("/big", std::string(101, 'x')), small);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "downloading quietLighthouse-linux-x64: the body is larger than 100 bytes");

    auto target = asset("/real", "program");
    // The redirect leads from HTTPS to plain HTTP. It must fail before a request goes out, which
    // the count of zero plain hits below confirms.
    site_.redirect("/to-http", site_.plain_url("/real"));
    target.url = site_.url("/to-http");
    got = download_verified(target, HttpLimits{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("request to " + target.url + " failed: ")) << got.error();
    EXPECT_EQ(site_.plain_hits(), 0);

    // A redirect that stays on HTTPS is followed, so the failure above comes from the change of
    // scheme and not from redirects as such.
    site_.redirect("/elsewhere", site_.url("/real"));
    target.url = site_.url("/elsewhere");
    got = download_verified(target, HttpLimits{});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "program");
}

TEST_F(Install, ExecutableIsReplacedThroughAPrivateFileInItsFolder) {
    const fs::path exe = root_ / "bin" / "quietLighthouse";
    write_file(exe, "old");
    fs::permissions(exe, fs::perms(0755));
    ASSERT_TRUE(install_executable("new program", exe));
    EXPECT_EQ(read_file(exe), "new program");
    // The temporary file starts out private, so 0755 here shows that the mode was changed before
    // the rename.
    EXPECT_EQ(mode_of(exe), 0755U);
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{});
}

TEST_F(Install, FailedReplacementLeavesNothingBehind) {
    // The folder does not exist: the file goes through a staging folder, and the final
    // step cannot reach the executable's folder.
    const fs::path gone = root_ / "gone" / "quietLighthouse";
    // Creating a file beside the target fails, the staging folder takes the body, and the second
    // attempt beside the target fails too. This exercises the cleanup of the staging folder as
    // well.
    auto installed = install_executable("new", gone);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("replacing executable: ")) << installed.error();
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{});

    // The target is a folder: the rename fails and the folder stays as it was.
    const fs::path folder = root_ / "bin" / "quietLighthouse";
    fs::create_directory(folder);
    installed = install_executable("new", folder);
    ASSERT_FALSE(installed);
    // A file cannot be renamed over a folder. The error arises at the last step, after the
    // temporary file was written in full, so that file has to be removed again.
    EXPECT_EQ(installed.error(), "replacing executable: Is a directory");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{});
}

TEST_F(Install, AppImageIsReplacedOnlyAfterTheDigestMatches) {
    const auto exe = current_exe();
    ASSERT_TRUE(exe);
    const fs::path appimage = root_ / "bin" / "quietLighthouse.AppImage";
    write_file(appimage, "old image");
    // Makes the test process look as if it ran from an AppImage: APPDIR is the folder of the test
    // binary, and APPIMAGE names the file to be replaced.
    env_.set("APPDIR", exe->parent_path().string()).set("APPIMAGE", appimage.string());

    ReleaseInfo release;
    release.kind = InstallKind::AppImage;
    // Sixty-four times "a" is valid hexadecimal, so the refusal comes from the comparison and not
    // from the format check.
    release.asset = asset("/image", "new image", std::string(64, 'a'));
    auto outcome = download_and_install(release);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("checksum mismatch")) << outcome.error();
    EXPECT_EQ(read_file(appimage), "old image");

    // Publishes the same body again, this time with the digest computed from it.
    release.asset = asset("/image", "new image");
    outcome = download_and_install(release);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<install_outcome::Replaced>(*outcome));
    EXPECT_EQ(read_file(appimage), "new image");
    EXPECT_EQ(mode_of(appimage), 0755U);
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{});

    // The asset is still served and still matches, so the download succeeds and the error comes
    // from the install step.
    env_.set("APPIMAGE", std::nullopt);
    outcome = download_and_install(release);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "not running from an AppImage");

    // There is no fallback to a staging folder for an AppImage: a missing folder ends the install.
    env_.set("APPIMAGE", (root_ / "missing-folder" / "x.AppImage").string());
    outcome = download_and_install(release);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(
        outcome.error().starts_with("creating a file in " + (root_ / "missing-folder").string() + ": "))
        << outcome.error();
}

TEST_F(Install, StagingFoldersArePrivateAndRemovedWhenDropped) {
    fs::path kept;
    {
        auto dir = create_staging_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->path().parent_path(), root_ / "tmp");
        const auto name = dir->path().filename().string();
        // The name is the prefix plus six characters that differ from folder to folder.
        EXPECT_EQ(name.size(), STAGING_PREFIX.size() + 6);
        EXPECT_TRUE(name.starts_with(STAGING_PREFIX));
        EXPECT_EQ(mode_of(dir->path()), 0700U);
        // A file inside shows that dropping the object removes a folder that is not empty.
        write_file(dir->path() / "file", "x");
        auto other = create_staging_dir();
        ASSERT_TRUE(other);
        // keep() gives up the deletion, so of the two folders this one survives the end of the
        // block.
        kept = other->keep();
    }
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{kept.string()});

    env_.set("TMPDIR", (root_ / "no-such-folder").string());
    auto failed = create_staging_dir();
    ASSERT_FALSE(failed);
    // The error shows the path that was tried. The match stops at the prefix because the rest of
    // the name varies.
    EXPECT_TRUE(failed.error().starts_with("creating staging directory: No such file or directory at path " +
                                           (root_ / "no-such-folder").string() + "/" +
                                           std::string(STAGING_PREFIX)))
        << failed.error();
}

}  // namespace
}  // namespace ql::updater
