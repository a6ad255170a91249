/*
 * Runs the command link against real files in a private folder and checks the link, the start-up
 * file, the edits record and the error texts. The fixture builds a home, a program and a LinkSetup
 * that would succeed; each test spoils one part and calls link_command, and one test runs
 * install_cli_link in a child process with its own environment. Table-driven tests reset the home
 * or the record between cases, because an earlier edit would otherwise suppress the next. Cases
 * with foreign owners call chown, which needs root privileges.
 */
#include "cli_link/cli_link.hpp"

#include "base/test_child_process.hpp"
#include "updater/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace ql::cli_link {
namespace {

namespace fs = std::filesystem;

// The program's own constant sits in an unnamed namespace and cannot be reached from here, so a
// change of its wording has to be made in both places.
const std::string COMMENT = "# Added by quietLighthouse: the `quietLighthouse` command";

std::string read_file(const fs::path& path) {
    return base::testing::read_whole_file(path.string());
}

// A private folder under the test's working folder (the build tree): the temporary folder
// is shared by every user, and a program there is never linked.
class PrivateDir {
public:
    PrivateDir() {
        // The target check walks up to the root, so the working folder and all its parents must
        // belong to this user or root, must not be writable by group or others, and must lie
        // outside the temporary folders. Otherwise the tests that expect a link fail.
        std::string pattern = (fs::current_path() / "ql-link-XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why the pattern is a mutable string. It
        // creates the folder with access for its owner alone.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = pattern;
    }
    ~PrivateDir() {
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An account that is neither this user nor root.
constexpr uid_t OTHER_USER = 4242;

class Link : public ::testing::Test {
protected:
    // Sets up the state of a first run: bash as the shell, a PATH without the link folder, no
    // .bashrc, no ~/.local/bin and no record.
    void SetUp() override {
        home_ = root_ / "home";
        fs::create_directories(home_);
        program_ = root_ / "opt" / "quietLighthouse";
        fs::create_directories(program_.parent_path());
        std::ofstream(program_) << "#!/bin/sh\n";
        // The mode is set outright so that the umask cannot affect the program. The opt folder
        // above it keeps its default mode, so the tests count on a umask that takes away group
        // write, such as 022.
        fs::permissions(program_, fs::perms(0755));
        setup_.target = program_;
        setup_.home = home_;
        setup_.shell = "/bin/bash";
        setup_.search_path = "/usr/local/bin:/usr/bin:/bin";
        setup_.edits_record = root_ / "config" / "cli_link_edits";
        setup_.temporary_folders = {"/tmp", "/var/tmp", "/dev/shm"};
        fs::create_directories(root_ / "config");
    }

    [[nodiscard]] fs::path bin() const { return home_ / ".local" / "bin"; }
    [[nodiscard]] fs::path link() const { return bin() / "quietLighthouse"; }
    // Built without escaping, so it matches the real line only while the folder name holds no
    // quote, backslash, dollar sign or backtick.
    [[nodiscard]] std::string export_line() const { return "export PATH=\"" + bin().string() + ":$PATH\""; }
    // The text appended to a file that is empty or ends in a line feed; the leading line feed
    // makes the blank line.
    [[nodiscard]] std::string block() const { return "\n" + COMMENT + "\n" + export_line() + "\n"; }

    // dir_ must stay above root_: members are initialised in the order of declaration, and root_
    // takes its value from dir_.
    PrivateDir dir_;
    const fs::path root_ = dir_.path();
    fs::path home_;
    fs::path program_;
    LinkSetup setup_;
};

// Three runs share one record: the first edits, the second finds everything in place, and the
// third meets a file from which the line has been removed.
TEST_F(Link, FirstRunLinksAndEditsOnceThenNothingChanges) {
    auto report = link_command(setup_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->edited, home_ / ".bashrc");
    EXPECT_EQ(fs::read_symlink(link()), program_);
    EXPECT_EQ(read_file(home_ / ".bashrc"), block());

    report = link_command(setup_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->edited, std::nullopt);
    EXPECT_EQ(read_file(home_ / ".bashrc"), block());

    // The user took the line out again: it is not put back.
    std::ofstream(home_ / ".bashrc", std::ios::trunc) << "alias ll='ls -l'\n";
    // The line is no longer in the file and PATH still lacks the folder, so only the record can
    // hold back a second edit here.
    report = link_command(setup_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->edited, std::nullopt);
    EXPECT_EQ(read_file(home_ / ".bashrc"), "alias ll='ls -l'\n");
}

TEST_F(Link, FolderAlreadyOnThePathLeavesStartupFilesUnread) {
    // A folder in place of .bashrc would fail any read.
    fs::create_directory(home_ / ".bashrc");
    // The folder is spelled plainly, with a trailing slash, and with a doubled slash and a "."
    // part. All three must be recognised as the link folder.
    for (const std::string& entry :
         {bin().string(), bin().string() + "/", home_.string() + "//.local/./bin"}) {
        setup_.search_path = "/usr/bin:" + entry + ":/bin";
        auto report = link_command(setup_);
        ASSERT_TRUE(report) << entry << ": " << report.error();
        EXPECT_EQ(report->edited, std::nullopt);
    }
}

TEST_F(Link, StartupFileFollowsTheShell) {
    struct Case {
        std::optional<std::string> shell;
        std::optional<fs::path> file;
        std::string line;
    };
    // "bash" without a folder works as well as a full path. "/bin/sh", the capitalised "Bash" and
    // an unset shell have no start-up file, yet the run succeeds and still makes the link.
    const std::vector<Case> cases = {
        {"/usr/bin/zsh", ".zshrc", export_line()},
        {"bash", ".bashrc", export_line()},
        {"/usr/bin/fish", ".config/fish/conf.d/quietLighthouse.fish",
         "fish_add_path --global \"" + bin().string() + "\""},
        {"/bin/sh", std::nullopt, ""},
        {"/usr/bin/Bash", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty home, so a file found afterwards was made by this case.
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::remove(*setup_.edits_record);
        setup_.shell = c.shell;
        auto report = link_command(setup_);
        ASSERT_TRUE(report) << c.shell.value_or("(unset)") << ": " << report.error();
        if (!c.file) {
            EXPECT_EQ(report->edited, std::nullopt) << *c.shell;
            EXPECT_EQ(fs::directory_iterator(home_)->path(), home_ / ".local") << "nothing but the link";
            continue;
        }
        EXPECT_EQ(report->edited, home_ / *c.file);
        EXPECT_EQ(read_file(home_ / *c.file), "\n" + COMMENT + "\n" + c.line + "\n") << *c.shell;
    }
}

TEST_F(Link, ExistingStartupFileContent) {
    // This line has leading blanks and a trailing tab, so it is found only because lines are
    // trimmed before they are compared.
    const std::string with_spaces = "# mine\n   " + export_line() + "  \t\nalias x=y\n";
    const std::string other_form = "export PATH=$HOME/.local/bin:$PATH\n";
    const std::string no_final_newline = "alias x=y";
    // Pairs of content before and after the run. "alias x=y" first gets its missing line feed and
    // then the block, while the empty file receives the block alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with_spaces, with_spaces},
        {other_form, other_form + block()},
        {no_final_newline, no_final_newline + "\n" + block()},
        {"", block()},
    };
    for (const auto& [before, after] : cases) {
        // Without this, the record left by one case would stop the edit in the next. remove is
        // content with a file that does not exist.
        fs::remove(*setup_.edits_record);
        std::ofstream(home_ / ".bashrc", std::ios::trunc | std::ios::binary) << before;
        auto report = link_command(setup_);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(read_file(home_ / ".bashrc"), after) << before;
    }
}

TEST_F(Link, OnlyOurOwnOrBrokenLinksAreReplaced) {
    fs::create_directories(bin());
    const fs::path older = root_ / "opt" / "quietLighthouse-0.22.0.AppImage";
    std::ofstream(older) << "old";
    const fs::path other = root_ / "opt" / "other-tool";
    std::ofstream(other) << "other";
    struct Case {
        std::string name;
        fs::path points_to;
        bool replaced;
    };
    // The relative link climbs from bin over .local and home to the root folder and then enters
    // opt. The dangling one ends in "tool", so it is replaced for being broken, not for its name.
    const std::vector<Case> cases = {
        {"older AppImage", older, true},
        {"relative older AppImage", fs::path("../../../opt/quietLighthouse-0.22.0.AppImage"), true},
        {"dangling", root_ / "gone" / "tool", true},
        {"another program", other, false},
        {"already right, written differently", fs::path(program_.string() + "/"), false},
    };
    for (const auto& c : cases) {
        fs::remove(link());
        fs::remove(*setup_.edits_record);
        fs::remove(home_ / ".bashrc");
        // The link is planted with its text as given, which lets the check below tell an untouched
        // link from a rewritten one: the trailing slash of the last case must survive.
        fs::create_symlink(c.points_to, link());
        auto report = link_command(setup_);
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        EXPECT_EQ(fs::read_symlink(link()), c.replaced ? program_ : c.points_to) << c.name;
        // Whether the link was replaced or respected has no bearing on the PATH step.
        EXPECT_EQ(report->edited, home_ / ".bashrc") << "the start-up file is updated anyway: " << c.name;
    }

    // An ordinary file under the command's name is not a link at all; it must keep its content and
    // the run must still succeed.
    fs::remove(link());
    std::ofstream(link()) << "someone's file";
    ASSERT_TRUE(link_command(setup_));
    EXPECT_EQ(read_file(link()), "someone's file");
}

TEST_F(Link, HomeFolderNameCannotRunCode) {
    // Holds each character that double quotes leave active: the quote itself, a dollar sign,
    // backticks and a backslash. A command that ran would leave a pwned file behind.
    const fs::path strange = root_ / "we\"ird $(touch pwned-a) `touch pwned-b` \\ $HOME";
    fs::create_directories(strange);
    setup_.home = strange;
    auto report = link_command(setup_);
    ASSERT_TRUE(report) << report.error();
    const fs::path folder = strange / ".local" / "bin";
    const std::string line = read_file(strange / ".bashrc");
    // The folder's own "$HOME" must appear escaped, while the "$PATH" at the end must stay bare so
    // that the shell expands it.
    EXPECT_NE(line.find("export PATH=\"" + root_.string() +
                        "/we\\\"ird \\$(touch pwned-a) \\`touch pwned-b\\` \\\\ \\$HOME/.local/bin:$PATH\""),
              std::string::npos)
        << line;

    // A shell reading the file puts exactly the folder on the path and runs nothing.
    const std::string command =
        "cd '" + root_.string() + "' && PATH=/usr/bin:/bin bash --norc -c '. \"$0\"; " +
        "printf %s \"${PATH%%:/usr/bin:/bin}\"' '" + (strange / ".bashrc").string() + "' > shell-out";
    // bash starts with PATH=/usr/bin:/bin and sources the file passed as $0, which puts the folder
    // in front. Cutting the suffix ":/usr/bin:/bin" leaves the folder alone to compare. The cd
    // makes any pwned file land in root_, where the checks look.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(root_ / "shell-out"), folder.string());
    EXPECT_FALSE(fs::exists(root_ / "pwned-a"));
    EXPECT_FALSE(fs::exists(root_ / "pwned-b"));
}

TEST_F(Link, FailureTexts) {
    // Works on a copy, so that setup_ stays usable for the cases that follow.
    LinkSetup no_home = setup_;
    no_home.home = std::nullopt;
    auto report = link_command(no_home);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "no home directory");

    LinkSetup file_home = setup_;
    // An ordinary file stands where the home folder should be, so creating .local/bin below it
    // fails. Only the start of the message is checked, as the rest is the system's wording.
    file_home.home = root_ / "a-file";
    std::ofstream(root_ / "a-file") << "x";
    report = link_command(file_home);
    ASSERT_FALSE(report);
    EXPECT_TRUE(
        report.error().starts_with("creating " + (root_ / "a-file" / ".local" / "bin").string() + ": "))
        << report.error();

    // E9 opens a three-byte sequence in UTF-8, but a line feed follows, so the content is invalid.
    std::ofstream(home_ / ".bashrc", std::ios::binary) << "caf\xE9\n";
    report = link_command(setup_);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(),
              "updating " + (home_ / ".bashrc").string() + ": stream did not contain valid UTF-8");

    fs::remove(home_ / ".bashrc");
    // The failed run above recorded nothing, so .bashrc is still examined and the directory in its
    // place is noticed.
    fs::create_directory(home_ / ".bashrc");
    report = link_command(setup_);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "updating " + (home_ / ".bashrc").string() + ": Is a directory");

    // No program to link: nothing at all happens.
    LinkSetup no_target = setup_;
    no_target.target = std::nullopt;
    // With the home folder gone, any folder or link created by the run would bring it back and be
    // seen.
    fs::remove_all(home_);
    ASSERT_TRUE(link_command(no_target));
    EXPECT_FALSE(fs::exists(home_));
}

// The thread body reads the real environment; it runs in a child so that HOME, SHELL and
// PATH can be set freely.
TEST_F(Link, ThreadBodyTellsAboutTheEditOnce) {
    // Both runs use the same home and configuration folder, so the record written by the first
    // child is there for the second. APPIMAGE is cleared so that the target is the test's own
    // executable.
    const auto run = [&] {
        return base::testing::run_in_child([&] {
            ::setenv("HOME", home_.c_str(), 1);
            ::setenv("SHELL", "/usr/bin/zsh", 1);
            ::setenv("PATH", "/usr/bin:/bin", 1);
            ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", (root_ / "config").c_str(), 1);
            ::unsetenv("APPIMAGE");
            install_cli_link();
            return 0;
        });
    };
    auto first = run();
    EXPECT_EQ(first.exit_code, 0);
    // The whole of standard error is compared, so any further output there would fail the test as
    // well.
    EXPECT_EQ(first.err, "quietLighthouse: added " + bin().string() + " to your PATH in " +
                             (home_ / ".zshrc").string() + "; open a new shell to use `quietLighthouse`.\n");
    // The child runs the same executable as this process, so resolving it here gives the path the
    // link must hold.
    EXPECT_EQ(fs::read_symlink(link()), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(read_file(home_ / ".zshrc"), block());

    // PATH lacks the folder again in this child, so the run gets past the PATH search and the
    // record keeps it quiet.
    auto second = run();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(home_ / ".zshrc"), block());
}

// Another user must never be able to choose what `quietLighthouse` runs: a copy started from
// a shared or foreign folder is not linked, and the reason is the warning.
TEST_F(Link, TargetsOthersCouldReplaceAreNotLinked) {
    updater::testing::TempDir shared{"ql-link-shared"};  // in the real temporary folder
    // The expected reasons below name /tmp, so the test relies on the temporary folder being
    // there.
    const fs::path in_tmp = shared.path() / "quietLighthouse";
    std::ofstream(in_tmp) << "#!/bin/sh\n";
    fs::permissions(in_tmp, fs::perms(0755));

    // Each case gets its own folder under root_ holding a program; `prepare` spoils it.
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& folder, const fs::path& program)> prepare;
        std::string reason;  // what the warning must name
    };
    // Each function returns the target to try. The reasons show which entry was blamed: "{folder}"
    // stands for the case's own folder, and the other texts name the program file or /tmp.
    const std::vector<Case> cases = {
        {"copy in the temporary folder", [&](const fs::path&, const fs::path&) { return in_tmp; },
         in_tmp.string() + " lies in the temporary folder /tmp"},
        {"link leading into the temporary folder",
         [&](const fs::path& folder, const fs::path&) {
             // The path as given lies in a private folder and would pass; only its resolved form
             // shows that it leads into /tmp.
             fs::create_symlink(in_tmp, folder / "ql");
             return folder / "ql";
         },
         "lies in the temporary folder /tmp"},
        {"folder of another user",
         [](const fs::path& folder, const fs::path& program) {
             EXPECT_EQ(::chown(folder.c_str(), OTHER_USER, OTHER_USER), 0);
             return program;
         },
         "{folder} belongs to another user"},
        {"folder every user may write",
         [](const fs::path& folder, const fs::path& program) {
             fs::permissions(folder, fs::perms(0777));
             return program;
         },
         "{folder} can be written by other users"},
        {"folder the group may write",
         [](const fs::path& folder, const fs::path& program) {
             fs::permissions(folder, fs::perms(0775));
             return program;
         },
         "{folder} can be written by other users"},
        {"program of another user",
         [](const fs::path&, const fs::path& program) {
             EXPECT_EQ(::chown(program.c_str(), OTHER_USER, OTHER_USER), 0);
             return program;
         },
         "quietLighthouse belongs to another user"},
        {"program every user may write",
         [](const fs::path&, const fs::path& program) {
             // 0757 gives write access to others but not to the group, and the 0775 case above
             // does the reverse, so each of the two bits is tested by itself.
             fs::permissions(program, fs::perms(0757));
             return program;
         },
         "quietLighthouse can be written by other users"},
        {"folder of another user higher up",
         [](const fs::path& folder, const fs::path&) {
             // The program and the two folders right above it belong to this user, so the walk has
             // to climb to the third folder to find the foreign owner.
             fs::create_directories(folder / "deep" / "er");
             std::ofstream(folder / "deep" / "er" / "quietLighthouse") << "x";
             EXPECT_EQ(::chown(folder.c_str(), OTHER_USER, OTHER_USER), 0);
             return folder / "deep" / "er" / "quietLighthouse";
         },
         "{folder} belongs to another user"},
        {"a private temporary folder of this user",
         [this](const fs::path& folder, const fs::path& program) {
             setup_.temporary_folders.push_back(folder);
             return program;
         },
         "lies in the temporary folder {folder}"},
    };
    // The name starts with that of the command, so place_link would replace a link to it. Finding
    // the link unchanged shows that the refusal came first.
    const fs::path older = root_ / "opt" / "quietLighthouse-0.22.0.AppImage";
    std::ofstream(older) << "old";
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = root_ / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        const fs::path program = folder / "quietLighthouse";
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms(0755));
        // The list is reset before prepare runs, because one case adds its own folder to it.
        setup_.temporary_folders = {"/tmp", "/var/tmp", "/dev/shm"};
        setup_.target = c.prepare(folder, program);
        fs::remove_all(home_);
        fs::create_directories(bin());
        // A link left to an older copy would be replaced by a safe one: here it stays.
        fs::create_symlink(older, link());

        auto report = link_command(setup_);
        ASSERT_FALSE(report) << c.name;
        EXPECT_TRUE(report.error().starts_with("not linking " + setup_.target->string() + ": ")) << report.error();
        std::string reason = c.reason;
        // The folder is known only inside the loop, so the placeholder, 8 characters long, is
        // filled in here.
        if (const auto at = reason.find("{folder}"); at != std::string::npos) {
            reason.replace(at, 8, folder.string());
        }
        EXPECT_NE(report.error().find(reason), std::string::npos)
            << c.name << ": " << report.error();
        EXPECT_EQ(fs::read_symlink(link()), older) << c.name;
        EXPECT_FALSE(fs::exists(home_ / ".bashrc")) << c.name;
    }
}

// The PATH line goes only into a regular file of this user: never through a link (to a team
// file shared by everyone), never into someone else's file, never blocking on a FIFO.
TEST_F(Link, StartupFileIsEditedOnlyWhenItIsOurOwnRegularFile) {
    // Kept outside home_, so that clearing the home between cases cannot touch the shared file.
    const fs::path team = root_ / "team";
    struct Case {
        std::string name;
        std::string shell;
        fs::path file;
        std::function<void()> plant;
    };
    // Both links are refused when the open declines to follow them. The other two open for reading
    // and are refused by the check on the descriptor: one for its owner, the FIFO for its type.
    const std::vector<Case> cases = {
        {"link to a shared file", "/bin/bash", home_ / ".bashrc",
         [&] {
             std::ofstream(team / "bashrc") << "shared\n";
             fs::create_symlink(team / "bashrc", home_ / ".bashrc");
         }},
        {"file of another user", "/bin/zsh", home_ / ".zshrc",
         [&] {
             std::ofstream(home_ / ".zshrc") << "theirs\n";
             EXPECT_EQ(::chown((home_ / ".zshrc").c_str(), OTHER_USER, OTHER_USER), 0);
         }},
        {"FIFO", "/bin/bash", home_ / ".bashrc",
         [&] { EXPECT_EQ(::mkfifo((home_ / ".bashrc").c_str(), 0600), 0); }},
        {"dangling link where the fish file goes", "/usr/bin/fish",
         home_ / ".config" / "fish" / "conf.d" / "quietLighthouse.fish",
         [&] {
             fs::create_directories(home_ / ".config" / "fish" / "conf.d");
             // The link's target does not exist, so following it on the append would create a file
             // in the team folder.
             fs::create_symlink(team / "new.fish", home_ / ".config" / "fish" / "conf.d" / "quietLighthouse.fish");
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(home_);
        fs::remove_all(team);
        fs::create_directories(home_);
        fs::create_directories(team);
        fs::remove(*setup_.edits_record);
        setup_.shell = c.shell;
        // Planted after the folders are rebuilt and the record is gone, so the run reaches the
        // start-up file and finds the planted entry.
        c.plant();
        auto report = link_command(setup_);
        ASSERT_FALSE(report) << c.name;
        EXPECT_EQ(report.error(),
                  "updating " + c.file.string() + ": not a regular file of this user, left unchanged")
            << c.name;
        EXPECT_EQ(fs::read_symlink(link()), program_) << "the link itself is made: " << c.name;
        // A refused edit must not be recorded, or the file would be skipped for good once the user
        // has put it right.
        EXPECT_FALSE(fs::exists(*setup_.edits_record)) << c.name;
    }
    EXPECT_FALSE(fs::exists(team / "new.fish"));
    // The loop cleared the team folder for each case, so the first case is set up once more to
    // check that the content of the shared file is unchanged.
    fs::remove_all(home_);
    fs::create_directories(home_);
    setup_.shell = "/bin/bash";
    std::ofstream(team / "bashrc") << "shared\n";
    fs::create_symlink(team / "bashrc", home_ / ".bashrc");
    ASSERT_FALSE(link_command(setup_));
    EXPECT_EQ(read_file(team / "bashrc"), "shared\n");
}

}  // namespace
}  // namespace ql::cli_link
