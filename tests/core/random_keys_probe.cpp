/* Draws n values in a fresh process, through draw_rand_values ("fast") or rand() itself ("plain"), and prints
 * a checksum of them followed by the next 64 values of rand(): two fresh processes must print the same. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "random_keys.h"

using namespace vexo;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const bool fast = std::strcmp(argv[1], "fast") == 0;
    const unsigned n = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    std::vector<unsigned> values(n);
    if (fast)
        draw_rand_values(values.data(), n);
    else
        draw_rand_values_plainly(values.data(), n);
    std::uint64_t h = 1469598103934665603u; /* FNV-1a over the values */
    for (unsigned v : values)
        h = (h ^ v) * 1099511628211u;
    std::printf("%u %llu\n", n, static_cast<unsigned long long>(h));
    for (int i = 0; i < 64; ++i)
        std::printf("%d\n", std::rand());
    return 0;
}
