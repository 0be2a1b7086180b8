/* The memory probe: whether a block of the given size fits in the memory the machine has available. */
#undef NDEBUG
#include <cassert>

#include <cstdio>

#include <unistd.h>

#include "memory.h"

namespace vexo {

/* On Linux a huge zero-filled block can be granted and the process killed later, when its pages are touched,
 * so the grant alone is no answer. Unknown availability counts as enough. */
bool fits_available_memory(std::size_t bytes)
{
    unsigned long long available = 0;
    bool known = false;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = kb * 1024ull;
                known = true;
                break;
            }
        }
        std::fclose(f);
    }
    if (!known) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) {
            available = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
            known = true;
        }
    }
    return !known || bytes <= available;
}

} // namespace vexo
