#include "windows_secret_file.hpp"

#include <gtest/gtest.h>

#include "base/os_string.hpp"
#include "temp_dir.hpp"

namespace qhr {
namespace {

using testing::put_file;
using testing::read_file;
using testing::TempDir;

std::string shown(const std::filesystem::path& path) {
    return display_text(path.native());
}

TEST(TemporaryPath, ExtensionReplacedOrAppended) {
    const std::filesystem::path dir = "base";
    struct Case {
        const char* target;
        const char* temporary;
    };
    const Case cases[] = {
        {"cred.json", "cred.writing"},
        {"cred", "cred.writing"},
        {"a.b.c", "a.b.writing"},
        {".hidden", ".hidden.writing"},
        {"cred.json.log", "cred.json.writing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temporary_path(dir / c.target), dir / c.temporary) << c.target;
    }
    // A dot in a folder's name is no extension of the file.
    EXPECT_EQ(temporary_path(std::filesystem::path("v1.2") / "cred"),
              std::filesystem::path("v1.2") / "cred.writing");
}

TEST(PrivateFile, ReplacesTheTargetAndRemovesAStaleTemporaryFile) {
    TempDir dir;
    const auto target = dir / "cred.json";
    put_file(target, "old content that is longer than the new one\n");
    put_file(dir / "cred.writing", "left by a crash");

    auto written = write_private_file(target, "new\n");
    ASSERT_TRUE(written) << written.error().alternate();
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "cred.writing"));
}

TEST(PrivateFile, EmptyBytesMakeAnEmptyFile) {
    TempDir dir;
    const auto target = dir / "service.log";
    put_file(target, "last run's lines\n");
    auto written = write_private_file(target, "");
    ASSERT_TRUE(written) << written.error().alternate();
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(PrivateFile, FailedWriteKeepsTheTargetWhole) {
    TempDir dir;
    const auto target = dir / "cred.json";
    put_file(target, "the earlier secret\n");
    // Something that is not a file holds the temporary name and cannot be
    // deleted, so the temporary file cannot be made.
    std::filesystem::create_directories(dir / "cred.writing" / "inside");

    auto written = write_private_file(target, "the next secret\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              fmt::format("making {} anew", shown(dir / "cred.writing")));
    EXPECT_NE(written.error().cause(), nullptr);
    EXPECT_EQ(read_file(target), "the earlier secret\n");

    // A folder that is gone: the same, with nothing left behind.
    auto missing = write_private_file(dir / "gone" / "cred.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("making {} anew", shown(dir / "gone" / "cred.writing")));
}

TEST(OwnLog, CreatedWhenMissingAndAppendedTo) {
    TempDir dir;
    const auto path = dir / "helper.log";
    for (const char* line : {"one\n", "two\n"}) {
        auto log = open_own_log(path);
        ASSERT_TRUE(log) << log.error().alternate();
        ASSERT_TRUE(log->write(line));
    }
    EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(OwnLog, SecondNameIsRefusedAndTheFileUntouched) {
    TempDir dir;
    const auto path = dir / "helper.log";
    put_file(path, "kept\n");
    std::filesystem::create_hard_link(path, dir / "elsewhere");

    auto log = open_own_log(path);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), fmt::format("{} has another name too (2 names)", shown(path)));
    EXPECT_EQ(log.error().cause(), nullptr);
    EXPECT_EQ(read_file(path), "kept\n");
}

TEST(OwnLog, DirectoryCannotBeOpened) {
    TempDir dir;
    const auto path = dir / "helper.log";
    std::filesystem::create_directory(path);
    auto log = open_own_log(path);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), fmt::format("opening {}", shown(path)));
    EXPECT_NE(log.error().cause(), nullptr);
}

} // namespace
} // namespace qhr
