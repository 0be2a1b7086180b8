#include "call_random.h"

#include <cstdlib>

namespace {

std::mutex& rand_lock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

call_random::call_random(unsigned seed) : lock_(rand_lock())
{
    /* 128 bytes select the same 31-word generator as rand()'s own table; initstate seeds it as srand does. */
    previous_ = initstate(seed, reinterpret_cast<char*>(table_), sizeof table_);
}

call_random::~call_random()
{
    setstate(previous_);
}

unsigned call_random::next(void*)
{
    return static_cast<unsigned>(std::rand());
}
