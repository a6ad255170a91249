/*
 * Checks the cleanup of staging folders, the relaunch of an AppImage, the text handed to
 * PowerShell and the slot that holds a pending update. The TempRoot fixture works in a temporary
 * folder with a fixed clock, so ages are exact to the second. One test starts a real shell script
 * in place of an AppImage and reads back what it recorded; the MSI actions are checked through
 * their strings alone, without starting an installer.
 */
#include "updater/pending.hpp"
#include "base/test_child_process.hpp"
#include "updater/test_support.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class TempRoot : public ::testing::Test {
protected:
    // A folder whose modification time lies `age` seconds before `now_`.
    fs::path aged_folder(const std::string& name, long age) {
        const auto path = root_ / name;
        fs::create_directory(path);
        set_age(path, age);
        return path;
    }
    void set_age(const fs::path& path, long age) const {
        // The access time and the modification time get the same value; the cleanup looks at the
        // second one.
        const timespec times[2] = {{now_s_ - age, 0}, {now_s_ - age, 0}};
        // Without following links, so that the age is given to a link itself and not to its
        // target.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    void clean() const {
        remove_stale_staging_dirs_in(root_,
                                     std::chrono::system_clock::time_point(std::chrono::seconds(now_s_)),
                                     std::chrono::seconds(86'400));
    }

    testing::TempDir dir_{"ql-pending"};
    const fs::path root_ = dir_.path();
    // A fixed present passed to the cleanup, which makes the one-second boundary testable however
    // slowly the test runs.
    const long now_s_ = 1'800'000'000;
};

TEST_F(TempRoot, StaleStagingFoldersGoWhenOlderThanADayAndOurs) {
    // Exactly at the limit of 86,400 seconds: the age must exceed it, so this folder stays while
    // the next one, a second older, goes.
    const auto day_old = aged_folder("quietLighthouse-updateAAAAAA", 86'400);
    const auto older = aged_folder("quietLighthouse-updateBBBBBB", 86'401);
    // The bare prefix with nothing after it still counts as a staging name.
    const auto any_suffix = aged_folder("quietLighthouse-update", 200'000);
    // A negative age puts the time 10 seconds after the fixed present.
    const auto future = aged_folder("quietLighthouse-updateCCCCCC", -10);
    // One letter short of the prefix, so its age does not matter.
    const auto other_name = aged_folder("quietLighthouse-updat", 200'000);

    // A regular file and a link to an old folder keep their places however old.
    std::ofstream(root_ / "quietLighthouse-updateFILE") << "x";
    set_age(root_ / "quietLighthouse-updateFILE", 200'000);
    const auto outside = aged_folder("outside", 200'000);
    std::ofstream(outside / "precious") << "keep";
    fs::create_directory_symlink(outside, root_ / "quietLighthouse-updateLINK");
    set_age(root_ / "quietLighthouse-updateLINK", 200'000);

    // Inside a stale folder a link is removed as a link: what it points to stays.
    fs::create_directory(older / "sub");
    fs::create_directory_symlink(outside, older / "sub" / "link");
    std::ofstream(older / "sub" / "file") << "x";
    // Creating "sub" updated the folder's modification time, so the age has to be set again or the
    // folder would count as new.
    set_age(older, 86'401);

    clean();
    EXPECT_TRUE(fs::exists(day_old));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(any_suffix));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(other_name));
    EXPECT_TRUE(fs::is_regular_file(root_ / "quietLighthouse-updateFILE"));
    EXPECT_TRUE(fs::is_symlink(root_ / "quietLighthouse-updateLINK"));
    // Two links led to this file's folder, one beside the stale folders and one inside a removed
    // tree. Following either could have deleted it.
    EXPECT_TRUE(fs::is_regular_file(outside / "precious"));
}

TEST_F(TempRoot, AnotherUsersStagingFolderIsLeftAlone) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const auto theirs = aged_folder("quietLighthouse-updateTHEIRS", 200'000);
    // The name and the age both qualify for removal, which leaves the owner as the one reason to
    // keep the folder.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    clean();
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(TempRoot, MissingTemporaryFolderIsNoError) {
    // There is nothing to assert: the test passes if the call returns normally.
    remove_stale_staging_dirs_in(root_ / "missing", std::chrono::system_clock::now(),
                                 std::chrono::seconds(1));
}

TEST_F(TempRoot, RelaunchStartsTheValidatedAppImage) {
    const auto exe = current_exe();
    ASSERT_TRUE(exe);
    // The script writes its descriptor list first, then a temporary file that it renames to this
    // name. Once the marker exists, both files are therefore complete.
    const fs::path marker = root_ / "started";
    const fs::path appimage = root_ / "fake.AppImage";
    // It also lists its descriptors: a socket this process holds without close-on-exec (as a
    // database client's is) must not reach the relaunched program.
    std::ofstream(appimage) << "#!/bin/sh\nls -l /proc/$$/fd/ > '" << marker.string() << ".fds'\necho \"$#:$(readlink /proc/$$/fd/1)\" > '"
                            << marker.string() << ".tmp' && mv '" << marker.string() << ".tmp' '" << marker.string()
                            << "'\n";
    int session[2] = {-1, -1};
    // Created without SOCK_CLOEXEC, so a plain fork and exec would pass both ends on to the
    // script.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, session), 0);
    fs::permissions(appimage, fs::perms(0700));
    ScopedEnv env;
    env.set("APPDIR", exe->parent_path().string()).set("APPIMAGE", appimage.string());

    ASSERT_TRUE(apply_pending_update(pending_update::Relaunch{}));
    // Nothing waits for the relaunched program, so the test polls: 600 rounds of 50 ms, or about
    // 30 seconds at most.
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    // The number before the colon is the shell's `$#`, which leaves out the program's own name.
    EXPECT_EQ(line, "0:/dev/null") << "no arguments, output on the null device";
    const std::string fds = base::testing::read_whole_file(marker.string() + ".fds");
    EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    ::close(session[0]);
    ::close(session[1]);
}

TEST_F(TempRoot, RelaunchRefusesAnAppImageThatIsNotThisUsersProgram) {
    const auto exe = current_exe();
    ASSERT_TRUE(exe);
    const fs::path plain = root_ / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    // A regular file of this user that lacks the execute bit.
    fs::permissions(plain, fs::perms(0600));
    const fs::path program = root_ / "program";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms(0755));
    // The target is acceptable by itself, so the refusal is due to the link.
    fs::create_symlink(program, root_ / "link");
    fs::create_directory(root_ / "folder");
    // The folder has the execute bits too, so the refusal has to come from its type.
    fs::permissions(root_ / "folder", fs::perms(0755));

    std::vector<fs::path> refused = {plain, root_ / "link", root_ / "folder", root_ / "missing"};
    // Giving a file to another user needs root; otherwise this case is left out and the other four
    // still run.
    if (::getuid() == 0) {
        const fs::path theirs = root_ / "theirs";
        std::ofstream(theirs) << "#!/bin/sh\n";
        fs::permissions(theirs, fs::perms(0755));
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        refused.push_back(theirs);
    }
    EXPECT_TRUE(checked_relaunch_target(program));
    ScopedEnv env;
    env.set("APPDIR", exe->parent_path().string());
    for (const auto& path : refused) {
        EXPECT_FALSE(checked_relaunch_target(path)) << path;
        env.set("APPIMAGE", path.string());
        // Goes through the whole action as well: a fallback to the current executable would start
        // the test binary and report success.
        EXPECT_FALSE(apply_pending_update(pending_update::Relaunch{})) << path;
    }
}

TEST(PendingUpdate, InstallerScriptQuotesPathsForPowerShell) {
    // The quote in o'neil is doubled inside the single-quoted argument, and the double quotes
    // around the package are part of its value.
    EXPECT_EQ(
        msi_relaunch_script("C:\\Users\\o'neil\\q.msi", "C:\\Apps\\ql.exe"),
        "$p = Start-Process -FilePath 'msiexec.exe' -ArgumentList '/i','\"C:\\Users\\o''neil\\q.msi\"',"
        "'/passive' -Wait -PassThru\n"
        "# 3010: success, reboot required\n"
        "if ($p.ExitCode -eq 0 -or $p.ExitCode -eq 3010) { Start-Process -FilePath ''C:\\Apps\\ql.exe'' }\n");
    // "a" becomes the bytes 61 00, and those two bytes give "YQA=".
    EXPECT_EQ(encode_powershell_command("a"), "YQA=");
    // One character of two UTF-8 bytes and one of three: they become E9 00 AC 20, four bytes that
    // encode to eight characters with padding.
    EXPECT_EQ(encode_powershell_command("é€"), "6QCsIA==");
}

TEST(PendingUpdate, NameIsTheVariantWithItsPath) {
    EXPECT_EQ(pending_update_name(pending_update::Relaunch{}), "Relaunch");
    // The path is shown in quotes, so the space in it cannot be taken for the end of the name.
    EXPECT_EQ(pending_update_name(pending_update::RunMsi{"/tmp/a b.msi"}), R"(RunMsi("/tmp/a b.msi"))");
    EXPECT_EQ(pending_update_name(pending_update::RunMsiThenRelaunch{"/x.msi"}),
              R"(RunMsiThenRelaunch("/x.msi"))");
}

TEST(PendingUpdateSlot, TakeEmptiesTheSlot) {
    PendingUpdateSlot slot;
    // Taking from a slot that was not filled yet gives an empty optional.
    EXPECT_FALSE(slot.take().has_value());
    slot.put(pending_update::RunMsi{"/a.msi"});
    slot.put(pending_update::Relaunch{});  // the latest put wins
    auto taken = slot.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(std::holds_alternative<pending_update::Relaunch>(*taken));
    // The second take finds nothing: the first removed the update, and the overwritten RunMsi does
    // not come back.
    EXPECT_FALSE(slot.take().has_value());
}

}  // namespace
}  // namespace ql::updater
