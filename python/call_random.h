/* The random numbers of one Python call: a generator of the call's own, seeded by its random_state, from which
 * every random choice of the call is drawn (the random initial centers, the k-means++ candidates, the
 * re-seeding of empty clusters inside the runs). Seed s gives the values rand() gives after srand(s), so a
 * call seeded with 1 makes the same choices as the programs, whose rand() is never seeded.
 *
 * The core's runs still draw from rand() itself. While a call_random lives, rand() is switched onto the
 * call's own state table (initstate) and back to the table it had when the call ends (setstate), so the
 * process-wide sequence that other code draws from is neither advanced nor consulted. Calls are serialized
 * by a lock for this reason; a thread outside vexo that calls rand() during a run still shares the call's
 * table. */
#ifndef VEXO_PYTHON_CALL_RANDOM_H
#define VEXO_PYTHON_CALL_RANDOM_H

#include <cstdint>
#include <mutex>

class call_random {
public:
    explicit call_random(unsigned seed);
    ~call_random();
    call_random(const call_random&) = delete;
    call_random& operator=(const call_random&) = delete;

    /* A source in the form the core's seeding functions take: next(state) returns the next value. */
    static unsigned next(void* state);
    void* state() { return this; }

private:
    std::unique_lock<std::mutex> lock_;
    std::int32_t table_[32];  // 128 bytes: the state of the 31-word additive generator and its type word
    char* previous_;
};

#endif
