/* The memory probe: whether a block of the given size fits in the memory the machine has available. */
#undef NDEBUG
#include <cassert>

#include <cstdio>

#include <unistd.h>

#include "memory.h"

namespace vexo {

bool available_memory(unsigned long long* bytes)
{
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        bool known = false;
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                *bytes = kb * 1024ull;
                known = true;
                break;
            }
        }
        std::fclose(f);
        if (known)
            return true;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        *bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
        return true;
    }
    return false;
}

/* On Linux a huge zero-filled block can be granted and the process killed later, when its pages are touched,
 * so the grant alone is no answer. Unknown availability counts as enough. */
bool fits_available_memory(std::size_t bytes)
{
    unsigned long long available = 0;
    return !available_memory(&available) || bytes <= available;
}

} // namespace vexo
