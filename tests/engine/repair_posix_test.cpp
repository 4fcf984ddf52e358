// What a clean copy keeps of the infected file on POSIX: owner, group, mode, ACL and
// extended attributes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

#include "engine/detect.h"
#include "engine/repair.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAccessList[] = "system.posix_acl_access";
constexpr char kDefaultList[] = "system.posix_acl_default";

// A POSIX ACL as the kernel keeps it in its extended attribute.
std::string AccessList(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string bytes;
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(2, 4);  // version
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return bytes;
}

std::string Attribute(const fs::path& file, const char* name) {
    char value[512];
    const ssize_t size = ::getxattr(file.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}

struct stat Stat(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st;
}

class RepairPosix : public ::testing::Test {
protected:
    void SetUp() override { test::WriteBytes(file, infected); }

    void Repair(const fs::path& path) {
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(path.string(), &record));
        std::string failure;
        ASSERT_TRUE(maya::RepairRecordAt(maya::RealFileSystem(), path.native(), &record, &failure)) << failure;
        ASSERT_EQ(test::ReadBytes(path), "a\ncreateNode mesh;\n");
    }

    test::TempDir dir;
    const fs::path file = dir / "s.ma";
    const std::string infected = "a\n" + test::kMaStart + "\";\ncreateNode mesh;\n";
    const uid_t nobody = ::getpwnam("nobody") ? ::getpwnam("nobody")->pw_uid : 65534;
};

TEST_F(RepairPosix, CleanCopyKeepsModeAclAndExtendedAttributes) {
    ASSERT_EQ(::setxattr(file.c_str(), "user.studio", "shot-010", 8, 0), 0) << "no user attributes here";
    // Owner rw, the user nobody rw, group r, mask rw, others r: mode 0664.
    const std::string acl = AccessList({{0x01, 6, 0xFFFFFFFF}, {0x02, 6, nobody}, {0x04, 4, 0xFFFFFFFF},
                                        {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}});
    ASSERT_EQ(::setxattr(file.c_str(), kAccessList, acl.data(), acl.size(), 0), 0) << "no ACLs here";
    ASSERT_EQ(::chmod(file.c_str(), 02664), 0);
    const std::string aclAsKept = Attribute(file, kAccessList);

    Repair(file);
    EXPECT_EQ(Stat(file).st_mode & 07777, 02664u);
    EXPECT_EQ(Attribute(file, "user.studio"), "shot-010");
    EXPECT_EQ(Attribute(file, kAccessList), aclAsKept);
    EXPECT_EQ(Stat(dir / "s.ma.backup").st_mode & 07777, 02664u);

    // A folder's default ACL gives every new file one; the clean copy of a file made
    // before it was set must not keep what it inherited.
    fs::create_directory(dir / "sub");
    const fs::path plain = dir / "sub" / "p.ma";
    test::WriteBytes(plain, infected);
    ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr((dir / "sub").c_str(), kDefaultList, acl.data(), acl.size(), 0), 0);
    Repair(plain);
    EXPECT_EQ(Attribute(plain, kAccessList), "<none>");
    EXPECT_EQ(Stat(plain).st_mode & 07777, 0640u);
}

TEST_F(RepairPosix, CleanCopyKeepsOwnerAndGroupWhenRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner; run the tests as root";
    const gid_t group = ::getpwnam("nobody") ? ::getpwnam("nobody")->pw_gid : 65534;
    ASSERT_EQ(::chown(file.c_str(), nobody, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    Repair(file);
    const struct stat st = Stat(file);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

}  // namespace
