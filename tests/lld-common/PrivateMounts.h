// Whether the driver's fixed folders (/tmp, /etc/sane.d, /usr/local/etc) are
// tmpfs mounts made in this process's own mount namespace, as private-mounts.sh
// makes them, with nothing mounted where tests remove files, so that tests may
// empty them. Nothing else is trusted: not an environment variable, not a bind
// mount, not a tmpfs another namespace sees.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace private_mounts {

// One line of /proc/PID/mountinfo.
struct Mount {
    std::string id, device, root, point, type;
};
using Table = std::vector<Mount>;

inline Table Parse(const std::string& text)
{
    Table table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Mount m;
        std::string parent, options, field;
        if (!(fields >> m.id >> parent >> m.device >> m.root >> m.point >> options))
            continue;
        while (fields >> field && field != "-") {
        }
        if (fields >> m.type)
            table.push_back(m);
    }
    return table;
}

// Whether `point` is `path` or lies below it.
inline bool AtOrBelow(const std::string& point, const std::string& path)
{
    return point == path || (point.size() > path.size() && point.compare(0, path.size(), path) == 0 &&
                             (path == "/" || point[path.size()] == '/'));
}

// Why `folder` is not a tmpfs of its own, mounted in the namespace whose table
// is `own` and seen in none of `others` (tables of other namespaces), nor
// hidden by a later mount over a folder above it; "" if it is.
inline std::string FolderProblem(const std::string& folder, const Table& own, const std::vector<Table>& others)
{
    const Mount* top = nullptr;
    for (const Mount& m : own)
        if (m.point == folder)
            top = &m;
    if (!top)
        return folder + " is not a mount point";
    for (const Mount* m = top + 1; m != own.data() + own.size(); ++m)
        if (m->point != folder && AtOrBelow(folder, m->point))
            return folder + " is hidden by a mount at " + m->point;
    if (top->root != "/")
        return folder + " is a bind mount of " + top->root;
    if (top->type != "tmpfs")
        return folder + " is " + top->type + ", not a tmpfs";
    for (const Mount& m : own)
        if (&m != top && m.device == top->device)
            return folder + " is a bind mount: its tmpfs is also at " + m.point;
    for (const Table& table : others)
        for (const Mount& m : table)
            if (m.device == top->device)
                return folder + " is a tmpfs another mount namespace sees at " + m.point;
    return "";
}

// The driver's fixed folders, each a tmpfs of its own in the tests' namespace.
const std::vector<std::string> kFolders = {"/tmp", "/etc/sane.d", "/usr/local/etc"};
// What the tests remove there: the whole of the two configuration folders and
// these names in /tmp. No mount may lie at or below any of them, or its files
// would go too (the folders private-mounts.sh binds back into /tmp are not here).
const std::vector<std::string> kRemoved = {"/etc/sane.d/", "/usr/local/etc/", "/tmp/DrvLog", "/tmp/victim",
                                           "/tmp/elsewhere"};

// What keeps `folders` from being emptied and `removed` from being removed ("" if
// nothing); an entry of `removed` ending in '/' stands for what lies below its
// folder. `others` are the tables of the namespaces this process came from;
// with none, it shares the namespace of every process it can see.
inline std::string Problem(const std::vector<std::string>& folders, const std::vector<std::string>& removed,
                           const Table& own, const std::vector<Table>& others)
{
    if (others.empty())
        return "this process has no mount namespace of its own";
    for (const std::string& folder : folders) {
        const std::string problem = FolderProblem(folder, own, others);
        if (!problem.empty())
            return problem;
    }
    for (const std::string& path : removed) {
        const bool below = path.back() == '/';
        const std::string base = below ? path.substr(0, path.size() - 1) : path;
        for (const Mount& m : own)
            if (AtOrBelow(m.point, base) && !(below && m.point == base))
                return m.point + " is a mount point " + (below ? "below " : "at or below ") + base +
                       ", whose files the tests remove";
    }
    return "";
}

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether `table` is of the namespace whose table is `own` (mount ids belong
// to one namespace each); an empty one, unread, counts as the same.
inline bool SameNamespace(const Table& table, const Table& own)
{
    std::set<std::string> ownIds;
    for (const Mount& m : own)
        ownIds.insert(m.id);
    bool same = table.empty();
    for (const Mount& m : table)
        same = same || ownIds.count(m.id);
    return same;
}

// This process's ancestors, its parent first, then process 1.
inline std::vector<long> Ancestors()
{
    std::vector<long> pids;
    for (long pid = getppid(); pid > 1 && pids.size() < 4096;) {
        pids.push_back(pid);
        const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (end == std::string::npos || !(std::istringstream(stat.substr(end + 1)) >> state >> parent))
            break;
        pid = parent;
    }
    pids.push_back(1);
    return pids;
}

// The first of this process's ancestors and process 1 whose mount namespace
// is this process's own, so that what it mounts would stay after it (one
// started through nsenter or orphaned may share it with a process above its
// parent); 0 if none. A table this process cannot read tells nothing.
inline long SharedNamespaceHolder()
{
    const Table own = Parse(ReadAll("/proc/self/mountinfo"));
    for (long pid : Ancestors()) {
        const Table table = Parse(ReadAll("/proc/" + std::to_string(pid) + "/mountinfo"));
        if (pid != getpid() && !table.empty() && SameNamespace(table, own))
            return pid;
    }
    return 0;
}

// The tables of the mount namespaces of this process's ancestors and of
// process 1 that are not its own.
inline std::vector<Table> OtherTables(const Table& own)
{
    std::vector<Table> others;
    for (long pid : Ancestors()) {
        if (pid == getpid())
            continue;
        const Table table = Parse(ReadAll("/proc/" + std::to_string(pid) + "/mountinfo"));
        if (!SameNamespace(table, own))
            others.push_back(table);
    }
    return others;
}

// This program, the build tree it lies in and that tree's source folder
// (with a closing '/', "" when unknown).
struct Tree {
    std::string program, build, source;
};

inline Tree ThisProgram()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "PROGRAM";
    std::string build = "BUILD_DIR", source;
    for (std::string dir = program; dir.find('/') != std::string::npos;) {
        dir.erase(dir.rfind('/'));
        std::istringstream cache(ReadAll(dir + "/CMakeCache.txt"));
        std::string line;
        while (std::getline(cache, line))
            if (line.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0)
                source = line.substr(line.find('=') + 1) + "/";
        if (!source.empty()) {
            build = dir;
            break;
        }
    }
    return {program, build, source};
}

// The command that runs this program as ctest does.
inline std::string Command()
{
    const Tree t = ThisProgram();
    return t.source + "tests/lld-common/private-mounts.sh " + t.build + " umockdev-wrapper " + t.program;
}

// One line refusing to run here, naming the command to use; "" in the
// namespace private-mounts.sh makes.
inline const std::string& Refusal()
{
    static const std::string refusal = [] {
        const Table own = Parse(ReadAll("/proc/self/mountinfo"));
        const std::string problem = Problem(kFolders, kRemoved, own, OtherTables(own));
        return problem.empty() ? problem : "refused: " + problem + "; run: " + Command();
    }();
    return refusal;
}

}  // namespace private_mounts
