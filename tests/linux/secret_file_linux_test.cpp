// The Linux stand-in's own facts: file modes, symbolic links and other
// accounts' files.
#include "windows_secret_file.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace qhr {
namespace {

using testing::put_file;
using testing::read_file;
using testing::TempDir;

TEST(PrivateFileLinux, OnlyThisAccountMayReadIt) {
    TempDir dir;
    const auto target = dir / "cred.json";
    put_file(target, "old\n");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write_private_file(target, "new\n"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(PrivateFileLinux, LinkAtTheTemporaryNameIsRemovedNotFollowed) {
    TempDir dir;
    const auto target = dir / "cred.json";
    const auto victim = dir / "victim";
    put_file(victim, "not to be written\n");
    std::filesystem::create_symlink(victim, dir / "cred.writing");
    ASSERT_TRUE(write_private_file(target, "new\n"));
    EXPECT_EQ(read_file(victim), "not to be written\n");
    EXPECT_EQ(read_file(target), "new\n");
}

TEST(OwnLogLinux, LinksAndOtherFilesAreNotPlainFiles) {
    TempDir dir;
    const auto real = dir / "real.log";
    put_file(real, "kept\n");
    const auto link = dir / "link.log";
    std::filesystem::create_symlink(real, link);
    const auto dangling = dir / "dangling.log";
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    const auto fifo = dir / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const auto& path : {link, dangling, fifo}) {
        auto log = open_own_log(path);
        ASSERT_FALSE(log) << path;
        EXPECT_EQ(log.error().message(), path.string() + " is a link or not a plain file");
        EXPECT_EQ(log.error().cause(), nullptr);
    }
    EXPECT_EQ(read_file(real), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(OwnLogLinux, AnotherAccountsFileIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another account needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    const auto path = dir / "helper.log";
    put_file(path, "kept\n");
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    auto log = open_own_log(path);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), fmt::format("{} is owned by uid {}, not by this account",
                                                 path.string(), nobody->pw_uid));
    EXPECT_EQ(read_file(path), "kept\n");
}

} // namespace
} // namespace qhr
