// The check that guards the tests emptying /tmp, /etc/sane.d and
// /usr/local/etc: first on mount tables written here, then in real mount
// namespaces made with unshare over folders of this test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PrivateMounts.h"

namespace {

using private_mounts::Parse;
using private_mounts::Problem;

// A mountinfo line: id, device, root, mount point and type.
std::string Line(int id, const std::string& dev, const std::string& root, const std::string& point,
                 const std::string& type)
{
    return std::to_string(id) + " 1 " + dev + " " + root + " " + point + " rw,relatime shared:1 - " + type + " " +
           type + " rw\n";
}

const std::string kMachine = Line(27, "254:0", "/", "/", "ext4") + Line(25, "0:23", "/", "/dev/shm", "tmpfs") +
                             Line(30, "0:40", "/", "/tmp", "tmpfs");
// A namespace as private-mounts.sh leaves it: copies of the machine's mounts,
// then fresh tmpfs mounts on the three folders.
const std::string kCopy = Line(100, "254:0", "/", "/", "ext4") + Line(101, "0:23", "/", "/dev/shm", "tmpfs") +
                          Line(102, "0:40", "/", "/tmp", "tmpfs");
const std::string kFresh = Line(103, "0:50", "/", "/tmp", "tmpfs") + Line(104, "0:51", "/", "/etc/sane.d", "tmpfs") +
                           Line(105, "0:52", "/", "/usr/local/etc", "tmpfs");

TEST(PrivateMounts, Tables)
{
    struct Case {
        const char* name;
        std::string own;
        std::vector<std::string> others;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"fresh tmpfs mounts", kCopy + kFresh, {kMachine}, ""},
        {"the machine's own namespace", kMachine, {}, "this process has no mount namespace of its own"},
        {"the machine's folders", kCopy, {kMachine}, "/tmp is a tmpfs another mount namespace sees at /tmp"},
        {"not a mount point", kCopy + Line(103, "0:50", "/", "/tmp", "tmpfs"), {kMachine},
         "/etc/sane.d is not a mount point"},
        {"not a tmpfs", kCopy + kFresh + Line(106, "254:0", "/", "/etc/sane.d", "ext4"), {kMachine},
         "/etc/sane.d is ext4, not a tmpfs"},
        {"bind mount of a folder", kCopy + kFresh + Line(106, "0:40", "/decoy", "/usr/local/etc", "tmpfs"), {kMachine},
         "/usr/local/etc is a bind mount of /decoy"},
        {"bind mount of a whole tmpfs", kCopy + kFresh + Line(106, "0:23", "/", "/usr/local/etc", "tmpfs"),
         {kMachine}, "/usr/local/etc is a bind mount: its tmpfs is also at /dev/shm"},
        {"tmpfs of a namespace between", kCopy + kFresh, {Line(90, "0:51", "/", "/etc/sane.d", "tmpfs"), kMachine},
         "/etc/sane.d is a tmpfs another mount namespace sees at /etc/sane.d"},
        {"unparsable lines are not mounts", "garbage\n" + kCopy + "7 1 0:60 / /etc/sane.d rw\n", {kMachine},
         "/tmp is a tmpfs another mount namespace sees at /tmp"},
        // The tests remove what lies in the configuration folders and some
        // names in /tmp: a mount there would lose its files.
        {"a folder bound below a configuration folder",
         kCopy + kFresh + Line(106, "254:0", "/srv/real", "/etc/sane.d/sub", "ext4"), {kMachine},
         "/etc/sane.d/sub is a mount point below /etc/sane.d, whose files the tests remove"},
        {"a mount deeper below", kCopy + kFresh + Line(106, "0:23", "/", "/usr/local/etc/a/b", "tmpfs"), {kMachine},
         "/usr/local/etc/a/b is a mount point below /usr/local/etc, whose files the tests remove"},
        {"a folder bound at the driver's log folder",
         kCopy + kFresh + Line(106, "254:0", "/srv/real", "/tmp/DrvLog", "ext4"), {kMachine},
         "/tmp/DrvLog is a mount point at or below /tmp/DrvLog, whose files the tests remove"},
        {"a mount below a name the tests remove",
         kCopy + kFresh + Line(106, "254:0", "/srv/real", "/tmp/victim/x", "ext4"), {kMachine},
         "/tmp/victim/x is a mount point at or below /tmp/victim, whose files the tests remove"},
        {"folders bound back into /tmp, a name beside the log folder's",
         kCopy + kFresh + Line(106, "0:40", "/build", "/tmp/build", "tmpfs") +
             Line(107, "254:0", "/srv/real", "/tmp/DrvLog2", "ext4"),
         {kMachine}, ""},
        {"a folder hidden by a later mount above it",
         kCopy + kFresh + Line(106, "254:0", "/srv", "/usr/local", "ext4"), {kMachine},
         "/usr/local/etc is hidden by a mount at /usr/local"},
    };
    for (const Case& c : cases) {
        std::vector<private_mounts::Table> others;
        for (const std::string& text : c.others)
            others.push_back(Parse(text));
        EXPECT_EQ(Problem(private_mounts::kFolders, private_mounts::kRemoved, Parse(c.own), others), c.problem)
            << c.name;
    }
}

struct Outcome {
    int status;
    std::string output;
};

Outcome Shell(const std::string& command)
{
    Outcome run{-1, ""};
    FILE* out = popen((command + " 2>&1").c_str(), "r");
    if (!out)
        return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;)
        run.output.append(buffer, n);
    const int status = pclose(out);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Namespaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/private-mounts-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir_ = pattern;
        ns_ = geteuid() == 0 ? "unshare -m" : "unshare -r -m";
        if (Shell(ns_ + " true").status != 0)
            GTEST_SKIP() << "no mount namespaces here";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    // `setup`, then `program` with `args`, in a new mount namespace of its
    // own; the program is opened first, as the setup may mount over its folder.
    Outcome InNamespace(const std::string& setup, const std::string& program = PRIVATE_MOUNTS_PRINT,
                        const std::string& args = "")
    {
        return Shell(ns_ + " sh -c 'set -e; cd " + dir_ + "; exec 3<" + program + "; " + setup +
                     "; exec /proc/self/fd/3 " + args + "'");
    }
    std::string dir_, ns_;
};

const char kFreshMounts[] = "mount -t tmpfs t /tmp; mount -t tmpfs t /etc/sane.d; mount -t tmpfs t /usr/local/etc";

TEST_F(Namespaces, RealMounts)
{
    struct Case {
        const char* name;
        std::string setup;
        std::string refusal;  // "" if accepted
    };
    const std::vector<Case> cases = {
        {"fresh tmpfs mounts", kFreshMounts, ""},
        {"the machine's folders, copied", "true", "refused: /"},
        {"bind mount of a folder of a tmpfs",
         std::string(kFreshMounts) + "; mkdir -p s; mount -t tmpfs t s; mkdir s/d; mount --bind s/d /etc/sane.d",
         "refused: /etc/sane.d is a bind mount of /d"},
        {"bind mount of a whole tmpfs",
         std::string(kFreshMounts) + "; mkdir -p s; mount -t tmpfs t s; mount --bind s /usr/local/etc",
         "refused: /usr/local/etc is a bind mount: its tmpfs is also at "},
        {"a folder bound below a configuration folder",
         std::string(kFreshMounts) + "; mkdir -p real /etc/sane.d/sub; mount --bind real /etc/sane.d/sub",
         "refused: /etc/sane.d/sub is a mount point below /etc/sane.d, "},
        {"a folder bound at the driver's log folder",
         std::string(kFreshMounts) + "; mkdir -p real /tmp/DrvLog; mount --bind real /tmp/DrvLog",
         "refused: /tmp/DrvLog is a mount point at or below /tmp/DrvLog, "},
        {"a folder bound over a configuration folder's parent",
         std::string(kFreshMounts) + "; mkdir -p real; mount --bind real /usr/local",
         "refused: /usr/local/etc is hidden by a mount at /usr/local"},
        {"a folder bound back into /tmp", std::string(kFreshMounts) + "; mkdir -p real /tmp/build; mount --bind real /tmp/build",
         ""},
    };
    for (const Case& c : cases) {
        const Outcome run = InNamespace(c.setup);
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << c.name << ": " << run.output;
            EXPECT_EQ(run.output, "") << c.name;
        } else {
            EXPECT_EQ(run.status, 1) << c.name;
            EXPECT_EQ(run.output.rfind(c.refusal, 0), 0u) << c.name << ": " << run.output;
            EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << c.name << ": one line";
        }
    }
    // A namespace made inside one that has the fresh mounts sees them as copies.
    const Outcome nested = InNamespace(std::string(kFreshMounts) + "; " + ns_ + " /proc/self/fd/3 || true");
    EXPECT_EQ(nested.output.rfind("refused: /tmp is a tmpfs another mount namespace sees at /tmp", 0), 0u)
        << nested.output;
    const Outcome own = Shell(PRIVATE_MOUNTS_PRINT);
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.output.rfind("refused: ", 0), 0u) << own.output;
    // ctest's own way in.
    const Outcome wrapped = Shell(PRIVATE_MOUNTS_SCRIPT " " PRIVATE_MOUNTS_BUILD " " PRIVATE_MOUNTS_PRINT);
    EXPECT_EQ(wrapped.status, 0) << wrapped.output;
    EXPECT_EQ(wrapped.output, "");
}

// The log tests empty the three folders: with the variable private-mounts.sh
// sets but the folders bind mounts of decoys, or a folder of this test bound
// below one of the fresh tmpfs mounts, they refuse once and touch nothing.
TEST_F(Namespaces, LogTestsRefuseDecoys)
{
    struct Case {
        const char* name;
        std::string setup;
        std::string refusal;
        std::vector<std::string> kept;  // files of this test's folder that must stay
    };
    const std::vector<Case> cases = {
        {"decoys bound at the folders",
         "for d in tmp sane local; do mkdir -p decoy/$d; echo keep > decoy/$d/file; mkdir decoy/$d/DrvLog; done; "
         "mount --bind decoy/tmp /tmp; mount --bind decoy/sane /etc/sane.d; mount --bind decoy/local /usr/local/etc",
         "refused: /tmp is a bind mount of ",
         {"decoy/tmp/file", "decoy/tmp/DrvLog", "decoy/sane/file", "decoy/sane/DrvLog", "decoy/local/file",
          "decoy/local/DrvLog"}},
        {"a folder bound below the fresh configuration folder",
         std::string(kFreshMounts) + "; mkdir -p real; echo keep > real/file; mkdir /etc/sane.d/sub; "
                                     "mount --bind real /etc/sane.d/sub",
         "refused: /etc/sane.d/sub is a mount point below /etc/sane.d", {"real/file"}},
        {"a folder bound at the driver's log folder",
         std::string(kFreshMounts) + "; mkdir -p real; echo keep > real/file; mkdir /tmp/DrvLog; "
                                     "mount --bind real /tmp/DrvLog",
         "refused: /tmp/DrvLog is a mount point at or below /tmp/DrvLog", {"real/file"}},
    };
    for (const Case& c : cases) {
        const Outcome run =
            InNamespace(c.setup + "; export LLD_PRIVATE_MOUNTS=1", LLD_LOG_TEST, "--gtest_filter=LogTest.*");
        EXPECT_NE(run.status, 0) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.refusal), std::string::npos) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find("tests/lld-common/private-mounts.sh "), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("[ RUN      ]"), std::string::npos) << c.name << ": no row runs";
        for (const std::string& file : c.kept)
            EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + file)) << c.name << ": " << file;
        std::filesystem::remove_all(dir_ + "/real");
    }
}

// A probe script runs the check of its probe's build tree, never a program the
// environment names: with /bin/true named and /tmp a bind mount of a folder of
// this test's, it refuses and the folder's driver log stays.
TEST_F(Namespaces, ProbeScriptsTakeNoCheckFromTheEnvironment)
{
    // A folder of this test's own hides /tmp; the source and build trees,
    // where they lie under /tmp, are bound back into it.
    const std::string source = std::filesystem::path(PROBE_SCRIPT).parent_path().parent_path().parent_path();
    std::string keep;
    for (const std::string& tree : {source, std::string(PRIVATE_MOUNTS_BUILD)}) {
        if (tree.rfind("/tmp/", 0) == 0)
            keep += "mkdir -p fake" + tree.substr(4) + "; mount --rbind " + tree + " fake" + tree.substr(4) + "; ";
    }
    const Outcome run = Shell(ns_ + " sh -c 'set -e; cd " + dir_ +
                              "; mkdir -p fake/DrvLog; echo keep > fake/DrvLog/file; " + keep +
                              "mount --rbind fake /tmp; "
                              "LLD_PRIVATE_MOUNTS_CHECK=/bin/true exec sh " PROBE_SCRIPT " " SCANSIM_RUN " " LLD1_PROBE
                              " " LLD1_LIBRARY "'");
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind("FAIL: refused: ", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
    // The command to run, with the probe's build tree.
    EXPECT_NE(run.output.find("; run: " PRIVATE_MOUNTS_SCRIPT " " PRIVATE_MOUNTS_BUILD " umockdev-wrapper " PROBE_SCRIPT
                              " " SCANSIM_RUN " " LLD1_PROBE " " LLD1_LIBRARY "\n"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/fake/DrvLog/file"));
}

}  // namespace
