// The operation log survives a console that is killed: a real keldor, offscreen, killed with
// SIGKILL mid-session, and the next start turns its journal into a log file of its own while a
// console still running beside them keeps its journal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "console/session/text.h"
#include "console/shell/operation_journal.h"
#include "tests/console/shell/child_process.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Gbk(std::string_view utf8) { return keldor::Utf8ToGbk(utf8).value(); }

// Polls until pred holds; false if it never does within a generous bound.
bool WaitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The journal of the console with this pid (journals carry their console's pid last).
fs::path JournalOf(const fs::path& dir, pid_t pid) {
    std::string tail = "_" + std::to_string(pid) + ".txt";
    for (auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(keldor::kJournalPrefix) && name.ends_with(tail)) return e.path();
    }
    return {};
}

// The log file holding this text, if any.
fs::path LogHolding(const fs::path& dir, const std::string& text) {
    for (auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("KeldorLog_") && ReadAll(e.path()).find(text) != std::string::npos)
            return e.path();
    }
    return {};
}

// A journal that a console killed before this test left behind.
void PlantDeadJournal(const fs::path& dir, const std::string& name, const std::string& line) {
    std::ofstream(dir / name, std::ios::binary) << "\r\n[2026-03-04 12:05:09] " << Gbk(line) << "\r\n";
}

struct Folder {
    fs::path path;
    Folder() {
        char tmpl[] = "/tmp/keldor-journal-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

TEST(JournalKill, AKilledConsolesLinesComeBackAsALogAtTheNextStart) {
    // keldor keeps its log beside itself: a copy of its own gives it a log folder of its own.
    Folder folder;
    fs::path program = folder.path / "keldor";
    fs::copy_file(KELDOR_PATH, program);
    fs::path log = folder.path / "log";
    fs::create_directories(log);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Console A starts, finds a journal of an earlier killed run and writes its notice: a line of
    // its own session, in its own journal.
    PlantDeadJournal(log, "KeldorJournal_20260304_12.05.09_1.txt", "【清除设备主密钥】");
    guitest::ChildProcess a({program.string()});
    fs::path firstLog;
    ASSERT_TRUE(WaitFor([&] { return !(firstLog = LogHolding(log, Gbk("【清除设备主密钥】"))).empty(); }));
    fs::path journalA;
    ASSERT_TRUE(WaitFor([&] {
        journalA = JournalOf(log, a.Pid());
        return !journalA.empty() && ReadAll(journalA).find(firstLog.string()) != std::string::npos;
    }));
    std::string linesOfA = ReadAll(journalA);
    EXPECT_NE(linesOfA.find(Gbk("上次运行未正常关闭")), std::string::npos);

    // Console B runs beside it, with a journal of its own; A's is not touched.
    PlantDeadJournal(log, "KeldorJournal_20260304_12.05.10_2.txt", "【退出密码机连接】");
    guitest::ChildProcess b({program.string()});
    fs::path journalB;
    ASSERT_TRUE(WaitFor([&] { return !(journalB = JournalOf(log, b.Pid())).empty() && fs::file_size(journalB) > 0; }));
    EXPECT_NE(journalA, journalB);
    EXPECT_EQ(ReadAll(journalA), linesOfA);

    // A is killed mid-session; C starts: A's lines become a log of their own, exactly as written,
    // and C says where. B still runs, so its journal stays.
    a.Stop();
    guitest::ChildProcess c({program.string()});
    fs::path logOfA;
    ASSERT_TRUE(WaitFor([&] { return !(logOfA = LogHolding(log, linesOfA)).empty(); }));
    EXPECT_EQ(ReadAll(logOfA), linesOfA);
    EXPECT_FALSE(fs::exists(journalA));
    ASSERT_TRUE(WaitFor([&] {
        fs::path journalC = JournalOf(log, c.Pid());
        return !journalC.empty() && ReadAll(journalC).find(logOfA.string()) != std::string::npos;
    }));
    EXPECT_TRUE(fs::exists(journalB));
    EXPECT_TRUE(fs::exists(firstLog));
}
