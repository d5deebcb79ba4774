// The command table, its enabling rules, the output line formats, the operation log file, where
// the console keeps its files and its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "console/shell/command_line.h"
#include "console/shell/command_table.h"
#include "console/shell/operation_journal.h"
#include "console/shell/operation_log.h"
#include "console/shell/program_place.h"

namespace fs = std::filesystem;
using namespace keldor;

namespace {

// Local noon on 2026-03-04, whatever the machine's zone.
std::time_t Noon() {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 12;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/keldor-shell-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& e : fs::recursive_directory_iterator(path, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(EnableRules, EachRuleAgainstEachSessionState) {
    struct Case {
        RibbonFlags flags;
        bool r1, r2, r3, r4, r5;
    };
    const Case cases[] = {
        {{false, false, 0}, false, false, false, true, false},
        {{true, false, 0}, false, false, false, false, true},   // connected, key commands off
        {{true, false, 3}, true, false, false, false, true},    // test login, no DMK
        {{true, true, 0}, false, true, false, false, true},
        {{true, true, 12}, true, true, true, false, true},
        {{false, true, 12}, false, true, true, true, false},    // DMK flag alone still counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags.connected << c.flags.dmkPresent << c.flags.featureCode);
        EXPECT_EQ(IsEnabled(EnableRule::R1, c.flags), c.r1);
        EXPECT_EQ(IsEnabled(EnableRule::R2, c.flags), c.r2);
        EXPECT_EQ(IsEnabled(EnableRule::R3, c.flags), c.r3);
        EXPECT_EQ(IsEnabled(EnableRule::R4, c.flags), c.r4);
        EXPECT_EQ(IsEnabled(EnableRule::R5, c.flags), c.r5);
        EXPECT_TRUE(IsEnabled(EnableRule::R6, c.flags));
        EXPECT_FALSE(IsEnabled(EnableRule::R7, c.flags));
    }
}

TEST(CommandTable, IdsAreUniqueAndSubCommandsHangUnderAMenuCommand) {
    std::set<int> ids;
    std::set<std::string_view> names;
    for (const auto& c : RibbonCommands()) {
        EXPECT_TRUE(ids.insert(c.id).second) << c.name;
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        if (c.parentId != 0) {
            const RibbonCommand* parent = FindRibbonCommand(c.parentId);
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->panel, c.panel);
        }
    }
    EXPECT_EQ(ids.size(), 27u);
    ASSERT_NE(FindRibbonCommand(IDM_UKEY_MANAGER), nullptr);
    EXPECT_EQ(FindRibbonCommand(IDM_UKEY_MANAGER)->rule, EnableRule::R6);
    EXPECT_EQ(FindRibbonCommand(IDM_BACK_FROM_CARD)->parentId, IDM_DEV_BACKKEYS);
}

TEST(OutputLine, TheThreeKinds) {
    std::time_t t = Noon();
    EXPECT_EQ(FormatOutputLine("UKEY序号  : 0001", OutputKind::Detail, t), "# UKEY序号  : 0001\r\n");
    EXPECT_EQ(FormatOutputLine("【退出密码机连接】", OutputKind::Entry, t),
              "\r\n[2026-03-04 12:05:09] 【退出密码机连接】\r\n");
    EXPECT_EQ(FormatOutputLine("x", OutputKind::FollowUp, t), "[2026-03-04 12:05:09] x\r\n");
}

TEST(OperationLog, WritesGbkBesideTheProgramNamedByTheClosingTime) {
    TempDir dir;
    std::string text = FormatOutputLine("【退出密码机连接】", OutputKind::Entry, Noon());
    fs::path written;
    ASSERT_EQ(SaveOperationLog(text, {dir.path, dir.path / "state"}, Noon(), &written), LogSaveResult::Saved);
    EXPECT_EQ(written, dir.path / "log" / "KeldorLog_20260304_12.05.09.txt");
    // 【退出密码机连接】 in GBK, byte for byte, CR LF kept.
    EXPECT_EQ(ReadAll(written),
              "\r\n[2026-03-04 12:05:09] \xA1\xBE\xCD\xCB\xB3\xF6\xC3\xDC\xC2\xEB\xBB\xFA\xC1\xAC\xBD\xD3\xA1\xBF\r\n");
    EXPECT_EQ(LogSaveMessage(LogSaveResult::Saved), "操作日志已存储，可在需要时查看操作历史。");
}

TEST(OperationLog, NothingWrittenForAnEmptyLog) {
    TempDir dir;
    EXPECT_EQ(SaveOperationLog("", {dir.path, dir.path / "state"}, Noon()), LogSaveResult::NothingToSave);
    EXPECT_FALSE(fs::exists(dir.path / "log"));
    EXPECT_TRUE(LogSaveMessage(LogSaveResult::NothingToSave).empty());
}

TEST(OperationLog, CharactersGbkLacksBecomeQuestionMarksAndTheRestIsKept) {
    TempDir dir;
    fs::path written;
    ASSERT_EQ(SaveOperationLog("密钥 \xF0\x9F\x94\x91 ok\r\n", {dir.path, {}}, Noon(), &written), LogSaveResult::Saved);
    EXPECT_EQ(ReadAll(written), "\xC3\xDC\xD4\xBF ? ok\r\n");
}

TEST(OperationLog, FallsBackToTheStateFolderThenReportsAFolderItCannotMake) {
    TempDir dir;
    // A file named "log" beside the program: no folder can be made there.
    fs::path program = dir.path / "bin";
    fs::create_directories(program);
    std::ofstream(program / "log") << "not a folder";
    fs::path written;
    ASSERT_EQ(SaveOperationLog("x\r\n", {program, dir.path / "state"}, Noon(), &written), LogSaveResult::Saved);
    EXPECT_EQ(written.parent_path(), dir.path / "state" / "keldor" / "log");

    fs::path blockedState = dir.path / "blocked";
    std::ofstream(blockedState) << "a file where the state folder should be";
    EXPECT_EQ(SaveOperationLog("x\r\n", {program, blockedState}, Noon()), LogSaveResult::DirectoryFailed);
    EXPECT_EQ(LogSaveMessage(LogSaveResult::DirectoryFailed), "创建日志目录log失败，无法记录操作日志。");
}

TEST(ProgramPlace, AnInstalledProgramNeverWritesBesideItselfEvenWhenItCould) {
    TempDir dir;
    // An installed program whose folder happens to be writable (a copy under /opt, a staged root).
    ProgramPlace installed{dir.path / "usr" / "bin", false};
    fs::create_directories(installed.dir);
    fs::path written;
    LogPlace place = LogPlaceFor(installed);
    place.stateHome = dir.path / "state";
    ASSERT_EQ(SaveOperationLog("x\r\n", place, Noon(), &written), LogSaveResult::Saved);
    EXPECT_EQ(written.parent_path(), dir.path / "state" / "keldor" / "log");
    EXPECT_FALSE(fs::exists(installed.dir / "log"));
    // Its cipher.ini is in the config folder, which is made for it.
    EXPECT_EQ(CipherIniFor(installed, dir.path / "config"), (dir.path / "config" / "keldor" / "cipher.ini").string());
    EXPECT_TRUE(fs::is_directory(dir.path / "config" / "keldor"));

    // From the build tree: beside the program, and cipher.ini in the working folder.
    ProgramPlace built{dir.path / "build" / "bin", true};
    fs::create_directories(built.dir);
    place = LogPlaceFor(built);
    place.stateHome = dir.path / "state";
    ASSERT_EQ(SaveOperationLog("x\r\n", place, Noon(), &written), LogSaveResult::Saved);
    EXPECT_EQ(written.parent_path(), built.dir / "log");
    EXPECT_EQ(CipherIniFor(built, dir.path / "config"), "cipher.ini");
}

TEST(ProgramPlace, TheTestProgramRunsFromTheBuildTree) {
    // The tests are built into the same bin folder as keldor, so they see what keldor sees there.
    ProgramPlace self = ThisProgram();
    EXPECT_TRUE(self.inBuildTree) << self.dir;
}

TEST(ConsoleCommandLine, OptionsAndMistakes) {
    using Action = ConsoleCommandLine::Action;
    struct Case {
        std::vector<const char*> args;
        Action action;
        const char* message;
    };
    const Case cases[] = {
        {{}, Action::Run, ""},
        {{"--version"}, Action::Version, ""},
        {{"-v"}, Action::Version, ""},
        {{"--help"}, Action::Help, ""},
        {{"-style", "fusion", "-h"}, Action::Help, ""},
        // Qt's own options are left for QApplication, with their values.
        {{"-platform", "offscreen", "--style=fusion", "-reverse", "-qwindowtitle", "x"}, Action::Run, ""},
        {{"--frobnicate"}, Action::Error, "unknown option '--frobnicate'"},
        {{"-platform"}, Action::Error, "option '-platform' needs a value"},
        {{"cipher.ini"}, Action::Error, "unexpected argument 'cipher.ini'"},
        {{"-"}, Action::Error, "unexpected argument '-'"},
        {{"--version", "--bogus"}, Action::Error, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"keldor"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
        ConsoleCommandLine line = ParseConsoleCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.message, c.message);
    }
    EXPECT_EQ(AnswerConsoleCommandLine({Action::Run, {}}), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AnswerConsoleCommandLine({Action::Error, "unknown option '--x'"}), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "keldor: unknown option '--x'\nTry 'keldor --help'.\n");
}

namespace {

std::vector<fs::path> FilesStarting(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

void SetMtime(const fs::path& file, std::time_t when) {
    struct utimbuf times{when, when};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
}

}  // namespace

// Every line is on disk, in GBK, while the console runs; a live console's journal is never taken,
// and each console has its own.
TEST(OperationJournal, LinesReachTheDiskAndLiveJournalsAreLeftAlone) {
    TempDir dir;
    OperationJournal first(dir.path), second(dir.path);
    EXPECT_TRUE(first.Path().empty());  // nothing before the first line
    ASSERT_TRUE(first.Append("\r\n[2026-03-04 12:05:09] 【登录，成功】\r\n"));
    ASSERT_TRUE(first.Append("# 密钥 \xF0\x9F\x94\x91\r\n"));
    ASSERT_TRUE(second.Append("其他\r\n"));
    ASSERT_NE(first.Path(), second.Path());
    EXPECT_EQ(first.Path().parent_path(), dir.path);
    EXPECT_TRUE(first.Path().filename().string().starts_with(kJournalPrefix));
    EXPECT_EQ(ReadAll(first.Path()),
              "\r\n[2026-03-04 12:05:09] \xA1\xBE\xB5\xC7\xC2\xBC\xA3\xAC\xB3\xC9\xB9\xA6\xA1\xBF\r\n"
              "# \xC3\xDC\xD4\xBF ?\r\n");

    EXPECT_TRUE(RecoverJournals(dir.path).empty());
    EXPECT_EQ(FilesStarting(dir.path, kJournalPrefix).size(), 2u);
    EXPECT_TRUE(FilesStarting(dir.path, "KeldorLog_").empty());

    fs::path firstPath = first.Path();
    first.Discard();  // a clean close: the log file is written, the journal goes
    EXPECT_FALSE(fs::exists(firstPath));
    EXPECT_TRUE(fs::exists(second.Path()));
}

// A journal whose console is gone becomes a log file named by its last line's time, beside (never
// over) a log of that name; an empty one just goes; a journal still being made is not looked at.
TEST(OperationJournal, AJournalLeftByAConsoleThatIsGoneBecomesALogOfItsOwn) {
    TempDir dir;
    fs::path left;
    {
        OperationJournal journal(dir.path);
        ASSERT_TRUE(journal.Append("\r\n[2026-03-04 12:05:09] 【退出密码机连接】\r\n"));
        left = journal.Path();
    }  // the console ended without closing: the file stays, its lock is gone
    SetMtime(left, Noon());
    fs::path taken = dir.path / "KeldorLog_20260304_12.05.09.txt";
    std::ofstream(taken) << "an earlier run";
    fs::path empty = dir.path / (std::string(kJournalPrefix) + "20260101_00.00.00_1.txt");
    std::ofstream{empty};
    fs::path making = dir.path / ("." + std::string(kJournalPrefix) + "7.tmp");
    std::ofstream(making) << "x";

    auto made = RecoverJournals(dir.path);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], dir.path / "KeldorLog_20260304_12.05.09_2.txt");
    EXPECT_EQ(ReadAll(made[0]), "\r\n[2026-03-04 12:05:09] \xA1\xBE\xCD\xCB\xB3\xF6\xC3\xDC\xC2\xEB\xBB\xFA\xC1\xAC\xBD\xD3\xA1\xBF\r\n");
    EXPECT_EQ(ReadAll(taken), "an earlier run");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(making));
    EXPECT_TRUE(RecoverJournals(dir.path).empty());
    EXPECT_NE(RecoveredLogNotice(made[0]).find(made[0].string()), std::string::npos);
}

// A folder that cannot take the journal: the console carries on without one.
TEST(OperationJournal, AFolderThatCannotTakeItFailsQuietly) {
    TempDir dir;
    OperationJournal journal(dir.path / "missing");
    EXPECT_FALSE(journal.Append("x\r\n"));
    EXPECT_FALSE(journal.Append("y\r\n"));
    EXPECT_TRUE(journal.Path().empty());
    journal.Discard();
}
