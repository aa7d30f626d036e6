// The protection rule on its own: the install, a thread's credentials, the auxiliary vector,
// and the whole first step on a process laid out as /proc shows one.
#include "platform/linux/exec_protection.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "util/unique_fd.h"

namespace quillfen::platform {
namespace {

using quillfen::testing::TempDir;
using quillfen::testing::writeFile;

constexpr gid_t kGroup = 4242;

struct stat fileStat(uid_t owner, gid_t group, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_gid = group;
    st.st_mode = mode;
    return st;
}

TEST(ProtectedInstall, IsRootsAloneAndSetGroupIdWithGroupExecute) {
    struct Case {
        const char* name;
        struct stat st;
        bool protectedInstall;
    };
    const std::vector<Case> cases = {
        {"02755", fileStat(0, kGroup, S_IFREG | 02755), true},
        {"02711", fileStat(0, kGroup, S_IFREG | 02711), true},
        {"set-user-ID too", fileStat(0, kGroup, S_IFREG | 06755), true},
        {"no set-group-ID", fileStat(0, kGroup, S_IFREG | 0755), false},
        {"set-group-ID without group execute", fileStat(0, kGroup, S_IFREG | 02745), false},
        {"owned by another user", fileStat(65534, kGroup, S_IFREG | 02755), false},
        {"group-writable", fileStat(0, kGroup, S_IFREG | 02775), false},
        {"world-writable", fileStat(0, kGroup, S_IFREG | 02757), false},
        {"not a regular file", fileStat(0, kGroup, S_IFDIR | 02755), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isProtectedInstall(c.st), c.protectedInstall);
    }
}

TEST(ProtectedInstall, GroupHeldFromTheExecAlone) {
    struct Case {
        const char* name;
        GroupIds ids;
        bool held;
    };
    const std::vector<Case> cases = {
        {"saved, effective dropped", {1000, 1000, kGroup, {1000, 27}}, true},
        {"saved and effective", {1000, kGroup, kGroup, {}}, true},
        {"effective only (exec without the bit)", {1000, kGroup, 1000, {}}, false},
        {"not held", {1000, 1000, 1000, {}}, false},
        {"the real group", {kGroup, kGroup, kGroup, {}}, false},
        {"a supplementary group", {1000, kGroup, kGroup, {1000, kGroup}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holdsGroupFromExecAlone(c.ids, kGroup), c.held);
    }
}

TEST(ProtectedInstall, ReadsTheGidAndGroupsLines) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<GroupIds> ids;  // nothing: refused
    };
    const std::string head = "Name:\tquillfen\nUid:\t1000\t1000\t1000\t1000\n";
    const std::vector<Case> cases = {
        {"tabs and a trailing space", head + "Gid:\t1000\t1000\t4242\t1000\nGroups:\t27 1000 \n",
         GroupIds{1000, 1000, 4242, {27, 1000}}},
        {"no supplementary group", "Gid:\t0\t4242\t4242\t4242\nGroups:\t\n",
         GroupIds{0, 4242, 4242, {}}},
        {"no Groups line", head + "Gid:\t1\t1\t1\t1\n", std::nullopt},
        {"no Gid line", head + "Groups:\t1\n", std::nullopt},
        {"three IDs", "Gid:\t1\t1\t1\nGroups:\t\n", std::nullopt},
        {"a sign", "Gid:\t1\t1\t-1\t1\nGroups:\t\n", std::nullopt},
        {"a group that is no number", "Gid:\t1\t1\t1\t1\nGroups:\t1 x\n", std::nullopt},
        {"two Gid lines", "Gid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\t\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<GroupIds> ids = parseGroupIds(c.text);
        ASSERT_EQ(ids.has_value(), c.ids.has_value());
        if (ids) {
            EXPECT_EQ(ids->real, c.ids->real);
            EXPECT_EQ(ids->effective, c.ids->effective);
            EXPECT_EQ(ids->saved, c.ids->saved);
            EXPECT_EQ(ids->supplementary, c.ids->supplementary);
        }
    }
}

std::string auxv(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::string bytes;
    for (const auto& [key, value] : pairs) {
        bytes.append(reinterpret_cast<const char*>(&key), sizeof(key));
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
    return bytes;
}

TEST(ProtectedInstall, ReadsSecureExecutionFromTheAuxiliaryVector) {
    EXPECT_EQ(parseSecureExecution(auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_NULL, 0}})), true);
    EXPECT_EQ(parseSecureExecution(auxv({{AT_SECURE, 0}, {AT_NULL, 0}})), false);
    EXPECT_EQ(parseSecureExecution(auxv({{AT_SECURE, 2}, {AT_NULL, 0}})), false);
    // After AT_NULL nothing counts; a vector cut short says nothing.
    EXPECT_EQ(parseSecureExecution(auxv({{AT_NULL, 0}, {AT_SECURE, 1}})), std::nullopt);
    EXPECT_EQ(parseSecureExecution(auxv({{AT_PAGESZ, 4096}}).substr(0, 12)), std::nullopt);
    EXPECT_EQ(parseSecureExecution(""), std::nullopt);
}

// A process as /proc shows it to the first step: status, auxv, and ns/user, a link to the
// daemon's own namespace or to something else.
struct FakeProcess {
    std::string gidLines;
    std::string auxv;
    bool daemonsNamespace = true;
};

OSStatus judge(const FakeProcess& process, const struct stat& executable, std::size_t* threads) {
    TempDir dir;
    writeFile(dir.file("status"), "Name:\tquillfen\n" + process.gidLines + "Threads:\t3\n");
    writeFile(dir.file("auxv"), process.auxv);
    writeFile(dir.file("elsewhere"), "");
    ::mkdir(dir.file("ns").c_str(), 0755);
    const std::string target =
        process.daemonsNamespace ? "/proc/self/ns/user" : dir.file("elsewhere");
    if (::symlink(target.c_str(), dir.file("ns/user").c_str()) != 0) {
        ADD_FAILURE() << "symlink";
    }
    ProcessRef fake;
    fake.procDir.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return checkProtectedSinceExec(&fake, executable, readOwnUserNamespace(), threads);
}

TEST(ProtectedInstall, FirstStepNeedsEveryPartOfTheRule) {
    const struct stat installed = fileStat(0, kGroup, S_IFREG | 02755);
    const std::string held = "Gid:\t1000\t1000\t4242\t1000\nGroups:\t1000\n";
    const std::string secure = auxv({{AT_SECURE, 1}, {AT_NULL, 0}});
    struct Case {
        const char* name;
        struct stat executable;
        FakeProcess process;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"protected", installed, {held, secure}, kStatusSuccess},
        {"an executable without the bit",
         fileStat(0, kGroup, S_IFREG | 0755),
         {held, secure},
         kStatusInvalidRuntimeVersion},
        {"an executable of another group",
         fileStat(0, 4343, S_IFREG | 02755),
         {held, secure},
         kStatusInvalidRuntimeVersion},
        {"a member of the group",
         installed,
         {"Gid:\t1000\t1000\t4242\t1000\nGroups:\t1000 4242\n", secure},
         kStatusInvalidRuntimeVersion},
        {"exec'd without the group (traced, no_new_privs)",
         installed,
         {"Gid:\t1000\t1000\t1000\t1000\nGroups:\t1000\n", secure},
         kStatusInvalidRuntimeVersion},
        {"no secure execution",
         installed,
         {held, auxv({{AT_SECURE, 0}, {AT_NULL, 0}})},
         kStatusInvalidRuntimeVersion},
        {"a user namespace of its own",
         installed,
         {held, secure, false},
         kStatusInvalidRuntimeVersion},
        {"credentials that do not parse",
         installed,
         {"Gid:\t1000\n", secure},
         kStatusInvalidRuntimeVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t threads = 99;
        EXPECT_EQ(judge(c.process, c.executable, &threads), c.status);
        if (c.status == kStatusSuccess) {
            EXPECT_EQ(threads, 3U);
        }
    }
}

}  // namespace
}  // namespace quillfen::platform
