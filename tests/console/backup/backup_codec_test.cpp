// The backup file's records, the key-storage data, the grouping onto key-storage UKeys, and the
// sink that replaces a backup file in one step.
#include "console/backup/backup_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>

#include "console/keys/key_tables.h"
#include "tests/sim/machine/temp_dir.h"

namespace {

using namespace keldor::backup;
namespace fs = std::filesystem;

// Four little-endian bytes, the form the tests expect for record and entry length fields: 9217
// (0x2401) gives 01 24 00 00.
std::vector<uint8_t> Le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Builds a backup file of length-prefixed records, the nth filled with byte n, so three records of
// 100 bytes take 3 x (4 + 100) = 312 bytes, as the records test finally checks.
std::vector<uint8_t> FileOf(const std::vector<std::size_t>& lengths) {
    std::vector<uint8_t> out;
    uint8_t fill = 1;
    for (std::size_t n : lengths) {
        auto len = Le(static_cast<uint32_t>(n));
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), n, fill++);
    }
    return out;
}

// Every record up to the first non-record, and what stopped the reading.
FileRead ReadAll(const std::vector<uint8_t>& file, std::vector<std::size_t>* lengths) {
    std::size_t offset = 0;
    secret::Bytes record;
    FileRead r;
    // NextFileRecord moves offset past each record it returns; the loop keeps the first result
    // that is not a record as the reason reading stopped.
    while ((r = NextFileRecord(file.data(), file.size(), &offset, &record)) == FileRead::Record)
        lengths->push_back(record.size());
    return r;
}

TEST(BackupFileTest, RecordsAndTheirFaults) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<std::size_t> records;
        FileRead stop;
    };
    // The second record loses its last byte and holds 99 of its 100 bytes, so the first record
    // reads and then ShortRecord stops it.
    auto cut = FileOf({100, 100});
    cut.pop_back();
    // Three bytes after a record cannot hold a 4-byte length, which reports ShortLength, as the
    // empty file does.
    auto trailing = FileOf({100});
    trailing.insert(trailing.end(), {1, 2, 3});
    // A length over kImportRecordLimit is refused as TooLong from the length field alone, before
    // any data is looked for, as the bare 9217 field shows.
    const Case cases[] = {
        {"empty file", {}, {}, FileRead::ShortLength},
        {"three records of 100 bytes", FileOf({100, 100, 100}), {100, 100, 100}, FileRead::End},
        {"largest importable record", FileOf({kImportRecordLimit}), {kImportRecordLimit}, FileRead::End},
        {"one byte more than a request carries", FileOf({kImportRecordLimit + 1}), {}, FileRead::TooLong},
        {"a length field of 9217", Le(9217), {}, FileRead::TooLong},
        {"record cut short", cut, {100}, FileRead::ShortRecord},
        {"trailing bytes shorter than a length", trailing, {100}, FileRead::ShortLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> lengths;
        EXPECT_EQ(ReadAll(c.file, &lengths), c.stop);
        EXPECT_EQ(lengths, c.records);
    }
    EXPECT_EQ(FileOf({100, 100, 100}).size(), 312u);
}

TEST(BackupFileTest, TooLongLengthCopiesNothingAndStaysPut) {
    auto file = FileOf({kImportRecordLimit + 1});
    std::size_t offset = 0;
    // The record starts non-empty and the offset at 0, to show that a TooLong length clears the
    // output and leaves the offset on the length field, consuming nothing of the refused record.
    secret::Bytes record{9, 9};
    EXPECT_EQ(NextFileRecord(file.data(), file.size(), &offset, &record), FileRead::TooLong);
    EXPECT_TRUE(record.empty());
    EXPECT_EQ(offset, 0u);
}

std::vector<StorageEntry> Entries(int keyClass, std::vector<std::size_t> lengths) {
    std::vector<StorageEntry> out;
    int index = 1;
    // Braced initializers run left to right, so index++ gives the entry its index and the fill
    // byte is the incremented value: entry 1 is filled with 2s, entry 2 with 3s.
    for (std::size_t n : lengths) out.push_back({keyClass, index++, secret::Bytes(n, static_cast<uint8_t>(index))});
    return out;
}

TEST(KeyStorageTest, RoundTripAndPaddedLength) {
    // Three keys of 40 bytes: 3 x 52 = 156, padded to 160.
    auto three = Entries(keldor::keys::kClassSymmetric, {40, 40, 40});
    EXPECT_EQ(StoragePaddedLength(three), 160u);
    secret::Bytes record;
    ASSERT_TRUE(EncodeStorage(three, &record));
    // The encoded record is 4 + 4000 bytes even though only 160 of the 4000 carry entries and
    // padding.
    ASSERT_EQ(record.size(), 4004u);
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), Le(160));
    // Padding starts with an 0x80 marker right after the 156 entry bytes, followed by zero bytes
    // up to the padded length.
    EXPECT_EQ(record[4 + 156], 0x80);
    std::vector<StorageEntry> back;
    ASSERT_TRUE(DecodeStorage(record.data(), record.size(), &back));
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].keyClass, three[i].keyClass);
        EXPECT_EQ(back[i].index, three[i].index);
        EXPECT_EQ(back[i].data, three[i].data);
    }
}

TEST(KeyStorageTest, CapacityCountsThePadding) {
    // Entries of n bytes in all (one entry: 12 + data) pad to the next multiple of 8 past n.
    struct Case {
        std::size_t entryBytes;
        std::size_t padded;
        bool fits;
    };
    // 3999 entry bytes plus at least one padding byte round to 4000, the most a record holds; at
    // 4000 the padding needs a full 8 more, giving 4008, and encoding fails.
    for (const Case& c : {Case{3999, 4000, true}, Case{4000, 4008, false}, Case{4001, 4008, false}}) {
        SCOPED_TRACE(c.entryBytes);
        auto e = Entries(keldor::keys::kClassRsa, {c.entryBytes - 12});
        EXPECT_EQ(StoragePaddedLength(e), c.padded);
        secret::Bytes record;
        EXPECT_EQ(EncodeStorage(e, &record), c.fits);
        if (c.fits) {
            std::vector<StorageEntry> back;
            EXPECT_TRUE(DecodeStorage(record.data(), record.size(), &back));
        }
    }
}

TEST(KeyStorageTest, DamagedRecordsAreRefusedWhole) {
    secret::Bytes good;
    ASSERT_TRUE(EncodeStorage(Entries(keldor::keys::kClassSymmetric, {40, 40, 40}), &good));  // 156 -> 160
    auto set32 = [](secret::Bytes& r, std::size_t at, uint32_t v) {
        auto b = Le(v);
        std::copy(b.begin(), b.end(), r.begin() + static_cast<long>(at));
    };
    struct Case {
        const char* name;
        std::function<void(secret::Bytes&)> damage;
    };
    // Entries start at 4, 56 and 108, each with the class at +0, the length at +4, the index at +8
    // and 40 data bytes at +12. A padded length of 168 would mean 12 padding bytes after 156 of
    // entries, more than a block; cutting the record to 156 bytes puts the claimed 160 past its
    // end; lengths of 41 and 39 in the last entry make the entries overrun or fall short of the
    // 156 bytes.
    const Case cases[] = {
        {"padded length zero", [&](secret::Bytes& r) { set32(r, 0, 0); }},
        {"padded length not a multiple of 8", [&](secret::Bytes& r) { set32(r, 0, 161); }},
        {"padded length above 4000", [&](secret::Bytes& r) { set32(r, 0, 4008); }},
        {"padded length past the record", [&](secret::Bytes& r) { r.resize(4 + 152); }},
        {"no 0x80 marker", [](secret::Bytes& r) { r[4 + 156] = 0; }},
        {"marker followed by a non-zero byte", [](secret::Bytes& r) { r[4 + 158] = 1; }},
        {"padding a whole block long", [&](secret::Bytes& r) { set32(r, 0, 168); }},
        {"unknown key class", [&](secret::Bytes& r) { set32(r, 4 + 52, 3); }},
        {"index above 9999", [&](secret::Bytes& r) { set32(r, 4 + 8, 10000); }},
        {"entry longer than the data", [&](secret::Bytes& r) { set32(r, 4 + 104 + 4, 41); }},
        {"entry shorter, bytes left over", [&](secret::Bytes& r) { set32(r, 4 + 104 + 4, 39); }},
        {"empty entry", [&](secret::Bytes& r) {
             set32(r, 4 + 104 + 4, 0);
             set32(r, 0, 112);
             r[4 + 104 + 12] = 0x80;
             std::fill(r.begin() + 4 + 104 + 13, r.end(), 0);
         }},
        {"padding alone, no entry", [&](secret::Bytes& r) {
             // A padded length of 8 holding only the marker and zeros is well-formed padding with
             // no entry in it.
             set32(r, 0, 8);
             r[4] = 0x80;
             std::fill(r.begin() + 5, r.end(), 0);
         }},
        {"shorter than the length field", [](secret::Bytes& r) { r.resize(3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secret::Bytes r = good;
        c.damage(r);
        // Starting with one element shows that a refused record leaves the output empty rather
        // than partly filled.
        std::vector<StorageEntry> entries(1);
        EXPECT_FALSE(DecodeStorage(r.data(), r.size(), &entries));
        EXPECT_TRUE(entries.empty());
    }
}

TEST(KeyGroupTest, SymmetricBySixteenRsaAloneSm2ByFour) {
    keldor::keys::KeySelection sel;
    for (int i = 1; i <= 17; ++i) sel.symmetric.push_back(i);
    for (int i : {3, 7}) sel.asymmetric.push_back({keldor::keys::kClassRsa, i, {}});
    for (int i = 1; i <= 5; ++i) sel.asymmetric.push_back({keldor::keys::kClassSm2, i, {}});
    // 17 symmetric keys split into groups of 16 and 1, each RSA key gets a group of its own, and 5
    // SM2 keys split 4 and 1. Groups come symmetric first, then RSA, then SM2, in selection order,
    // six in all.
    auto g = GroupKeys(sel);
    ASSERT_EQ(g.size(), 6u);
    const std::pair<int, std::size_t> shape[] = {{0, 16}, {0, 1}, {1, 1}, {1, 1}, {2, 4}, {2, 1}};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(g[i].keyClass, shape[i].first) << i;
        EXPECT_EQ(g[i].indexes.size(), shape[i].second) << i;
    }
    EXPECT_EQ(g[1].indexes, std::vector<int>{17});
    EXPECT_EQ(g[3].indexes, std::vector<int>{7});
    EXPECT_TRUE(GroupKeys({}).empty());
    EXPECT_STREQ(ClassName(0), "对称");
    EXPECT_STREQ(ClassName(1), "RSA");
    EXPECT_STREQ(ClassName(2), "SM2");
}

class FileSinkTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return (fs::path(dir_.path()) / name).string(); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // The names in the folder (temporary files would show here).
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        // Sorted so the comparison does not depend on directory order; a leftover temporary file
        // would lengthen the list.
        for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static int Put(FileSink& sink, const std::string& text) {
        return sink.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    qtxtest::TempDir dir_;
};

TEST_F(FileSinkTest, OldFileStaysUntilCommitAndKeepsItsMode) {
    const std::string path = Path("backup_keys.dat");
    WriteText(path, "old backup");
    // Mode 0640 is set before the write so the check after Commit shows that the replacement keeps
    // the old file's permission bits.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    {
        int error = -1;
        auto sink = OpenFileSink(path, &error);
        ASSERT_TRUE(sink) << error;
        EXPECT_EQ(Put(*sink, "half of a new"), 0);
        // Destroyed without Commit: as if the run failed midway.
    }
    // A sink dropped without Commit leaves the old contents and no temporary file beside it.
    EXPECT_EQ(Read(path), "old backup");
    EXPECT_EQ(Names(), std::vector<std::string>{"backup_keys.dat"});

    int error = -1;
    auto sink = OpenFileSink(path, &error);
    ASSERT_TRUE(sink);
    EXPECT_EQ(Put(*sink, "new backup"), 0);
    // Written data stays out of sight until Commit swaps the new contents in.
    EXPECT_EQ(Read(path), "old backup");
    ASSERT_EQ(sink->Commit(), 0);
    EXPECT_EQ(Read(path), "new backup");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(), std::vector<std::string>{"backup_keys.dat"});
}

TEST_F(FileSinkTest, LinkStaysALinkAndItsTargetIsReplaced) {
    fs::create_directory(Path("disk"));
    const std::string target = Path("disk/keys.dat");
    WriteText(target, "old");
    // The link is relative, so it resolves inside the temp folder; Commit must replace what it
    // points to while the link itself stays a link.
    fs::create_symlink("disk/keys.dat", Path("link.dat"));
    // A link to a file that does not exist yet names that file.
    fs::create_symlink("disk/fresh.dat", Path("dangling.dat"));
    for (const auto& [link, file] : {std::pair{"link.dat", "disk/keys.dat"}, std::pair{"dangling.dat", "disk/fresh.dat"}}) {
        SCOPED_TRACE(link);
        int error = -1;
        auto sink = OpenFileSink(Path(link), &error);
        ASSERT_TRUE(sink) << error;
        EXPECT_EQ(Put(*sink, "new"), 0);
        ASSERT_EQ(sink->Commit(), 0);
        EXPECT_TRUE(fs::is_symlink(Path(link)));
        EXPECT_EQ(Read(Path(file)), "new");
    }
}

TEST_F(FileSinkTest, OpenFailuresCarryTheErrno) {
    int error = 0;
    // Each failure returns null and reports the errno through error: a missing folder, a directory
    // as the path, and a link to itself.
    EXPECT_FALSE(OpenFileSink(Path("no-such-folder/keys.dat"), &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(OpenFileSink(dir_.path(), &error));
    EXPECT_EQ(error, EISDIR);
    // A link named loop that points to loop cannot be resolved.
    fs::create_symlink("loop", Path("loop"));
    EXPECT_FALSE(OpenFileSink(Path("loop"), &error));
    EXPECT_EQ(error, ELOOP);
}

}  // namespace
