/* Which sanitizer a test is built under, for the few tests whose subject a sanitizer's runtime changes (an
 * address-space cap beside shadow memory, a fork while other threads run). */
#ifndef VEXO_TEST_SANITIZERS_H
#define VEXO_TEST_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VEXO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_UNDER_TSAN 1
#endif
#endif

#endif
