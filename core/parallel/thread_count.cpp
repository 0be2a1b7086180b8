/* The thread count of a call: VEXO_THREADS, or the CPUs the process may use (see thread_count.h). */
#undef NDEBUG
#include <cassert>

#include "thread_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

namespace vexo {

unsigned parse_thread_count(const char* text, std::string* message)
{
    unsigned value = 0;
    bool usable = text[0] != '\0';
    for (const char* c = text; usable && *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            usable = false;
        } else if (value <= max_thread_count) { // stop growing once too large, so no digit string overflows
            value = value * 10 + static_cast<unsigned>(*c - '0');
        }
    }
    if (usable && value >= 1 && value <= max_thread_count) {
        return value;
    }
    if (message != nullptr) {
        *message = "VEXO_THREADS=\"" + std::string(text) + "\" is not a number of threads from 1 to " +
                   std::to_string(max_thread_count);
    }
    return 0;
}

unsigned configured_thread_count(std::string* message)
{
    const char* setting = std::getenv("VEXO_THREADS");
    return setting != nullptr ? parse_thread_count(setting, message) : default_thread_count();
}

unsigned cpu_quota_limit(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) {
        return 0;
    }
    const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::min<long long>(cpus, 1LL << 30));
}

unsigned cpu_max_limit(const char* text)
{
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") {
        return 0;
    }
    char* end = nullptr;
    const long long value = std::strtoll(quota.c_str(), &end, 10);
    return *end == '\0' ? cpu_quota_limit(value, period) : 0;
}

namespace {

bool read_file(const std::string& path, std::string* text)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

bool has_token(const std::string& list, const char* token)
{
    for (const std::string& item : split(list, ',')) {
        if (item == token) {
            return true;
        }
    }
    return false;
}

/* Where the process's cgroup of one hierarchy lies in the file system: the hierarchy's mount point and the
 * cgroup's folder below it. v2 is the hierarchy with id 0 (fstype cgroup2); v1 the one carrying `controller`. */
struct cgroup_place {
    std::string mount_point;
    std::string folder; // mount_point + the cgroup's path relative to the mount's root
};

bool find_cgroup(bool v2, const char* controller, cgroup_place* place)
{
    std::string cgroups, mounts;
    if (!read_file("/proc/self/cgroup", &cgroups) || !read_file("/proc/self/mountinfo", &mounts)) {
        return false;
    }
    std::string path;
    bool found = false;
    for (const std::string& line : split(cgroups, '\n')) {
        // hierarchy-id:controller-list:path
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (v2 ? line.compare(0, first, "0") == 0 && controllers.empty() : has_token(controllers, controller)) {
            path = line.substr(second + 1);
            found = true;
            break;
        }
    }
    if (!found) {
        return false;
    }
    for (const std::string& line : split(mounts, '\n')) {
        // id parent major:minor root mount-point options [optional fields] - fstype source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point, field;
        fields >> id >> parent >> device >> root >> mount_point;
        while (fields >> field && field != "-") {
        }
        std::string fstype, source, super_options;
        fields >> fstype >> source >> super_options;
        if (v2 ? fstype != "cgroup2" : fstype != "cgroup" || !has_token(super_options, controller)) {
            continue;
        }
        place->mount_point = mount_point;
        // Inside a container the mount's root is the container's own cgroup, or the path lies outside it.
        std::string relative;
        if (root == "/") {
            relative = path;
        } else if (path.compare(0, root.size(), root) == 0) {
            relative = path.substr(root.size());
        }
        place->folder = mount_point + (relative == "/" ? "" : relative);
        return true;
    }
    return false;
}

/* The tightest limit of the cgroup's folder and every folder above it up to the mount point (a parent's quota
 * binds its children too); 0 if none is set. `limit_of` reads one folder. */
template <class LimitOf>
unsigned tightest_limit(const cgroup_place& place, LimitOf limit_of)
{
    unsigned tightest = 0;
    std::string folder = place.folder;
    for (;;) {
        const unsigned limit = limit_of(folder);
        if (limit != 0 && (tightest == 0 || limit < tightest)) {
            tightest = limit;
        }
        if (folder.size() <= place.mount_point.size()) {
            return tightest;
        }
        folder.erase(folder.rfind('/'));
    }
}

unsigned cgroup_cpu_limit()
{
    cgroup_place place;
    if (find_cgroup(true, nullptr, &place)) {
        const unsigned limit = tightest_limit(place, [](const std::string& folder) {
            std::string text;
            return read_file(folder + "/cpu.max", &text) ? cpu_max_limit(text.c_str()) : 0u;
        });
        if (limit != 0) {
            return limit;
        }
    }
    if (find_cgroup(false, "cpu", &place)) {
        return tightest_limit(place, [](const std::string& folder) {
            std::string quota, period;
            if (!read_file(folder + "/cpu.cfs_quota_us", &quota) || !read_file(folder + "/cpu.cfs_period_us", &period)) {
                return 0u;
            }
            return cpu_quota_limit(std::atoll(quota.c_str()), std::atoll(period.c_str()));
        });
    }
    return 0;
}

unsigned affinity_cpu_count()
{
    // The mask may be wider than cpu_set_t's 1024 CPUs: grow it until the kernel accepts it.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) {
            return 1;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, mask);
        if (sched_getaffinity(0, size, mask) == 0) {
            const int count = CPU_COUNT_S(size, mask);
            CPU_FREE(mask);
            return count > 0 ? static_cast<unsigned>(count) : 1;
        }
        CPU_FREE(mask);
        if (errno != EINVAL) {
            return 1;
        }
    }
    return 1;
}

} // namespace

unsigned default_thread_count()
{
    const unsigned cpus = affinity_cpu_count();
    const unsigned quota = cgroup_cpu_limit();
    return std::min(max_thread_count, std::max(1u, quota != 0 ? std::min(cpus, quota) : cpus));
}

unsigned threads_for_items(unsigned threads, std::size_t n_items, std::size_t min_chunk)
{
    const std::size_t useful = min_chunk == 0 ? n_items : n_items / min_chunk;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, useful)));
}

unsigned threads_for_problem(unsigned threads, std::size_t points, std::size_t centers, std::size_t dims,
                             std::size_t min_chunk, unsigned long long min_work)
{
    const unsigned by_items = threads_for_items(threads, points, min_chunk);
    if (min_work == 0) {
        return by_items;
    }
    // Saturating: only whether the work reaches by_items shares matters.
    unsigned long long work = points;
    for (const std::size_t factor : {centers, dims}) {
        work = factor != 0 && work > ~0ULL / factor ? ~0ULL : work * factor;
    }
    const unsigned long long worth = work / min_work;
    return worth == 0 ? 1u : worth < by_items ? static_cast<unsigned>(worth) : by_items;
}

} // namespace vexo
