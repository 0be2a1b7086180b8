/* Prints the permutation randperm draws first in a fresh process, one index per line. */
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kmeans_steps.h"

int main(int argc, char** argv)
{
    const unsigned n = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 10;
    std::vector<unsigned> perm(n);
    randperm(perm.data(), n);
    for (unsigned v : perm)
        std::printf("%u\n", v);
    return 0;
}
