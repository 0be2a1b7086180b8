/* Preloaded into a program (LD_PRELOAD) to refuse the files it makes beside its outputs, as a directory out of
 * inodes or a file system without unnamed files would:
 *   REFUSE_UNNAMED_FILES=<errno>  open() and openat() with O_TMPFILE fail with that error number;
 *   REFUSE_MKSTEMP=<errno>        mkstemp() and its kin fail with that error number.
 * Every other call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>

/* Wraps the C library's file-opening and temporary-file calls, generating each wrapper from one of
   three macros. A wrapper first asks the environment, through this function, whether to fail; if
   so it sets errno and returns -1, otherwise it passes its arguments to the next definition of the
   same name. The environment is read afresh at each call and nothing is cached. An unset variable,
   0 or text without a leading number gives 0, which means no refusal. */
static int refused(const char* setting)
{
    const char* text = getenv(setting);
    return text ? atoi(text) : 0;
}

/* Sets errno itself when it returns 1, so the caller only has to return -1. */
static int refuses_unnamed(int flags)
{
#ifdef O_TMPFILE
    /* O_TMPFILE shares a bit with O_DIRECTORY on Linux, so all its bits must match; testing for a
       nonzero result would also refuse a plain open of a directory. */
    if ((flags & O_TMPFILE) == O_TMPFILE && refused("REFUSE_UNNAMED_FILES")) {
        errno = refused("REFUSE_UNNAMED_FILES");
        return 1;
    }
#else
    (void)flags;
#endif
    return 0;
}

/* Tells whether the caller passed a third argument: reading an absent one with va_arg is
   undefined. O_TMPFILE needs its own test because it does not contain O_CREAT. */
static int takes_mode(int flags)
{
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE)
        return 1;
#endif
    return (flags & O_CREAT) != 0;
}

/* RTLD_NEXT looks up the definition after this library's, so the wrapper does not find itself
   again. Without a mode argument 0 is passed on, which open ignores for such flags. */
#define OPEN(name)                                                                                               \
    int name(const char* path, int flags, ...)                                                                  \
    {                                                                                                            \
        va_list arguments;                                                                                       \
        va_start(arguments, flags);                                                                              \
        const mode_t mode = takes_mode(flags) ? va_arg(arguments, mode_t) : 0;                                                           \
        va_end(arguments);                                                                                       \
        if (refuses_unnamed(flags))                                                                              \
            return -1;                                                                                           \
        int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);            \
        return next(path, flags, mode);                                                                          \
    }

#define OPENAT(name)                                                                                             \
    int name(int directory, const char* path, int flags, ...)                                                   \
    {                                                                                                            \
        va_list arguments;                                                                                       \
        va_start(arguments, flags);                                                                              \
        const mode_t mode = takes_mode(flags) ? va_arg(arguments, mode_t) : 0;                                                           \
        va_end(arguments);                                                                                       \
        if (refuses_unnamed(flags))                                                                              \
            return -1;                                                                                           \
        int (*next)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        return next(directory, path, flags, mode);                                                               \
    }

/* The parameter and argument lists come in their own parentheses, so that their commas do not
   split the macro's arguments and they can be pasted straight after a name. With REFUSE_MKSTEMP=28
   the call returns -1 with errno 28 and leaves the pattern untouched. */
#define MKSTEMP(name, parameters, arguments)                                                                     \
    int name parameters                                                                                          \
    {                                                                                                            \
        if (refused("REFUSE_MKSTEMP")) {                                                                         \
            errno = refused("REFUSE_MKSTEMP");                                                                   \
            return -1;                                                                                           \
        }                                                                                                        \
        int(*next) parameters = (int(*) parameters)dlsym(RTLD_NEXT, #name);                                      \
        return next arguments;                                                                                   \
    }

/* The names ending in 64 are separate symbols, which programs built for large files may call, so
   each needs its own wrapper. */
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
MKSTEMP(mkstemp, (char* pattern), (pattern))
MKSTEMP(mkstemp64, (char* pattern), (pattern))
MKSTEMP(mkostemp, (char* pattern, int flags), (pattern, flags))
MKSTEMP(mkostemp64, (char* pattern, int flags), (pattern, flags))
