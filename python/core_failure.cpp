#include "core_failure.h"

#include "kmeans_steps.h"

#include <cstring>

bool core_failure::is_allocation_failure() const
{
    return std::strncmp(what(), "Failed to allocate", 18) == 0;
}

void kmeans_error(const char* message)
{
    /* The core's messages carry no newline of their own, except the cluster-count refusal. */
    std::string text(message);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    throw core_failure(text);
}
