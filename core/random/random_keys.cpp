/* rand() stepped in user space.
 *
 * The GNU C library's default generator (its TYPE_3) keeps 31 words r[0..30] and two positions, front and
 * rear, front = (rear + 3) mod 31. One draw adds: r[front] += r[rear] (32-bit wrap-around), returns
 * r[front] >> 1, then advances both positions by one, modulo 31. POSIX setstate() exchanges the state array of
 * the process-wide generator and returns the previous one, whose header word it has just written:
 * 5 * rear + type. So the state can be taken over by switching to a scratch array, stepped here, its header
 * rewritten, and switched back, with two locked calls instead of n. */
#undef NDEBUG
#include <cassert>

#include "random_keys.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vexo {

namespace {

#if defined(__GLIBC__)
const std::int32_t max_types = 5;
const std::int32_t type_3 = 3;
const unsigned degree = 31;
const unsigned separation = 3;

/* A valid state of the additive generator (rear 0), for the moments in which the real one is taken over. */
struct scratch_state {
    std::int32_t words[degree + 1];
    scratch_state()
    {
        words[0] = type_3;
        for (unsigned i = 1; i <= degree; ++i)
            words[i] = static_cast<std::int32_t>(i);
    }
    char* buffer() { return reinterpret_cast<char*>(words); }
};

/* The current state array of rand(), its header word written, with the generator switched to `scratch`.
 * Null when setstate refuses. */
char* take_state(scratch_state& scratch)
{
    return setstate(scratch.buffer());
}

/* Whether a header word names the additive generator with a valid rear position. */
bool steppable_header(std::int32_t header)
{
    return header >= 0 && header % max_types == type_3 && static_cast<unsigned>(header / max_types) < degree;
}

/* n draws over a taken state; rewrites its header. */
void step(char* state, unsigned* out, unsigned n)
{
    std::int32_t* words = reinterpret_cast<std::int32_t*>(state);
    std::uint32_t r[degree];
    std::memcpy(r, words + 1, sizeof r);
    unsigned rear = static_cast<unsigned>(words[0] / max_types);
    unsigned front = (rear + separation) % degree;
    for (unsigned i = 0; i < n; ++i) {
        r[front] += r[rear];
        out[i] = r[front] >> 1;
        if (++front == degree)
            front = 0;
        if (++rear == degree)
            rear = 0;
    }
    std::memcpy(words + 1, r, sizeof r);
    words[0] = max_types * static_cast<std::int32_t>(rear) + type_3;
}

/* Whether stepping here gives (1) or does not give (0) what rand() gives, tried once on the real generator: predict a few values from a
 * copy of the state, draw them from rand(), put the state back as it was. Any difference (another version of
 * the library, another generator behind the same header) keeps every later draw on rand() itself. -1 when the
 * generator is not of the steppable kind now, so that nothing could be tried. */
int stepping_matches_rand()
{
    scratch_state scratch;
    char* state = take_state(scratch);
    if (!state)
        return 0;
    std::int32_t saved[degree + 1];
    std::memcpy(saved, state, sizeof saved);
    if (!steppable_header(saved[0])) {
        setstate(state);
        return -1; /* nothing to compare now; tried when the generator is of the steppable kind */
    }
    const unsigned trial = 2 * degree + 3;
    unsigned predicted[trial];
    std::int32_t copy[degree + 1];
    std::memcpy(copy, saved, sizeof copy);
    step(reinterpret_cast<char*>(copy), predicted, trial);
    setstate(state);
    bool same = true;
    for (unsigned i = 0; i < trial; ++i)
        same = same && static_cast<unsigned>(std::rand()) == predicted[i];
    /* Back to the state before the trial: the words and the header as they were. */
    state = take_state(scratch);
    if (!state)
        return 0;
    std::memcpy(state, saved, sizeof saved);
    setstate(state);
    return same ? 1 : 0;
}

/* -1 not yet tried, 0 stepping differs from rand(), 1 it matches. */
std::atomic<int> stepping_verified(-1);

bool stepping_allowed()
{
    int v = stepping_verified.load(std::memory_order_acquire);
    if (v < 0) {
        v = stepping_matches_rand();
        if (v >= 0)
            stepping_verified.store(v, std::memory_order_release);
    }
    return v == 1;
}
#endif

} // namespace

void draw_rand_values_plainly(unsigned* out, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(std::rand());
}

#if defined(__GLIBC__)
namespace {

/* use(words) on the words of rand()'s state array (its header first, written) while rand() points at a scratch
 * state, when the generator is of the kind stepped here; rand() then switched back to its array, whatever the
 * kind. Whether use was called. */
template <class Use>
bool on_steppable_state(Use use)
{
    scratch_state scratch;
    char* state = take_state(scratch);
    if (!state)
        return false;
    std::int32_t* words = reinterpret_cast<std::int32_t*>(state);
    const bool steppable = steppable_header(words[0]);
    if (steppable)
        use(words);
    setstate(state);
    return steppable;
}

} // namespace
#endif

bool rand_state_is_steppable()
{
#if defined(__GLIBC__)
    return stepping_allowed() && on_steppable_state([](std::int32_t*) {});
#else
    return false;
#endif
}

void draw_rand_values(unsigned* out, unsigned n)
{
    if (n == 0)
        return;
#if defined(__GLIBC__)
    if (stepping_allowed() &&
        on_steppable_state([&](std::int32_t* words) { step(reinterpret_cast<char*>(words), out, n); }))
        return;
#endif
    draw_rand_values_plainly(out, n);
}

bool copy_rand_state(additive_random* g)
{
#if defined(__GLIBC__)
    return stepping_allowed() && on_steppable_state([&](std::int32_t* words) {
               std::memcpy(g->table, words + 1, sizeof g->table);
               g->rear = static_cast<unsigned>(words[0] / max_types);
               g->front = (g->rear + separation) % degree;
           });
#else
    (void)g;
    return false;
#endif
}

bool replace_rand_state(const additive_random& g)
{
#if defined(__GLIBC__)
    return on_steppable_state([&](std::int32_t* words) {
        std::memcpy(words + 1, g.table, sizeof g.table);
        words[0] = max_types * static_cast<std::int32_t>(g.rear) + type_3;
    });
#else
    (void)g;
    return false;
#endif
}

namespace {

/* The next `count` values of rand(), drawn and dropped. */
void drop_rand_values(std::uint64_t count)
{
    unsigned dropped[256];
    for (std::uint64_t left = count; left > 0;) {
        const unsigned m = left < 256 ? static_cast<unsigned>(left) : 256;
        draw_rand_values(dropped, m);
        left -= m;
    }
}

} // namespace

rand_stretch::rand_stretch(std::uint64_t first, std::uint64_t total) : first_(first), total_(total)
{
    jumped_ = copy_rand_state(&start_);
    if (jumped_) {
        next_ = start_;
        additive_random_jump(&next_, first);
        return;
    }
    drop_rand_values(first);
}

void rand_stretch::draw(unsigned* out, unsigned n)
{
    assert(first_ + drawn_ + n <= total_);
    drawn_ += n;
    if (!jumped_) {
        draw_rand_values(out, n);
        return;
    }
    for (unsigned i = 0; i < n; ++i)
        out[i] = additive_random_draw(&next_);
}

void rand_stretch::finish()
{
    if (jumped_) {
        additive_random_jump(&start_, total_);
        const bool replaced = replace_rand_state(start_);
        assert(replaced);
        (void)replaced;
        return;
    }
    drop_rand_values(total_ - first_ - drawn_);
}

} // namespace vexo
