#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* While an output file is open, a file size limit (ulimit -f) makes write() fail with EFBIG, reported like a
 * full disk, instead of killing the program with SIGXFSZ; and a signal that ends the program removes the
 * temporary file first, then ends it as it would have. One output file is open at a time. */
const int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
const std::size_t nof_ending_signals = sizeof ending_signals / sizeof ending_signals[0];
struct sigaction ending_previous[nof_ending_signals];
bool ending_caught[nof_ending_signals];
struct sigaction size_limit_previous;
bool signals_held = false;

/* The temporary file the handler removes, or null; read by the handler, so a lock-free atomic. */
std::atomic<const char*> temporary_to_remove{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler reads it");

/* While a thread makes and names a temporary file it blocks the ending signals, but a signal sent to the
 * process may reach another thread (the MPI library's own, say) before the name is told: the handler then
 * leaves the signal to the making thread, which takes it once the name is known. */
std::atomic<bool> making_temporary{false};
std::atomic<int> deferred_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler reads them");

extern "C" void remove_temporary_and_end(int signal)
{
    const int error = errno;
    deferred_signal.store(signal);
    if (making_temporary.load() || deferred_signal.exchange(0) == 0) {
        errno = error;
        return;
    }
    if (const char* name = temporary_to_remove.exchange(nullptr))
        unlink(name);
    for (std::size_t i = 0; i < nof_ending_signals; ++i)
        if (ending_signals[i] == signal)
            sigaction(signal, &ending_previous[i], nullptr);
    errno = error;
    raise(signal); // blocked until this handler returns, then taken as before
}

bool is_ignored(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

void hold_signals()
{
    if (signals_held)
        return;
    signals_held = true;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &size_limit_previous);
    struct sigaction remove = {};
    remove.sa_handler = remove_temporary_and_end;
    sigemptyset(&remove.sa_mask);
    for (int signal : ending_signals)
        sigaddset(&remove.sa_mask, signal);
    for (std::size_t i = 0; i < nof_ending_signals; ++i) {
        // A signal the program was told to ignore (nohup) stays ignored.
        ending_caught[i] = sigaction(ending_signals[i], nullptr, &ending_previous[i]) == 0 &&
                           !is_ignored(ending_previous[i]) &&
                           sigaction(ending_signals[i], &remove, nullptr) == 0;
    }
}

/* The ending signals blocked on this thread while it lives: a temporary file made meanwhile is named to the
 * handler before a signal can reach it, which then removes it. */
class ending_signals_blocked {
public:
    ending_signals_blocked()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal : ending_signals)
            sigaddset(&ending, signal);
        blocked_ = pthread_sigmask(SIG_BLOCK, &ending, &previous_) == 0;
        making_temporary.store(true);
    }
    ~ending_signals_blocked()
    {
        making_temporary.store(false);
        if (blocked_)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        if (const int signal = deferred_signal.exchange(0))
            raise(signal);
    }
    ending_signals_blocked(const ending_signals_blocked&) = delete;
    ending_signals_blocked& operator=(const ending_signals_blocked&) = delete;

private:
    sigset_t previous_;
    bool blocked_;
};

void release_signals()
{
    temporary_to_remove.store(nullptr);
    if (!signals_held)
        return;
    signals_held = false;
    for (std::size_t i = 0; i < nof_ending_signals; ++i)
        if (ending_caught[i])
            sigaction(ending_signals[i], &ending_previous[i], nullptr);
    sigaction(SIGXFSZ, &size_limit_previous, nullptr);
}

/* Bytes gathered before a temporary file gets them in one write. */
const std::size_t pending_limit = 1 << 16;

mode_t creation_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return path.substr(0, slash + 1);
}

std::string base_name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The name of a temporary file next to `target`, ending in the six X that mkstemp replaces. Of a long base
 * name it keeps the start, so that the name fits where the target's does: a file name has at most 255 bytes. */
std::string temporary_name_for(const std::string& target)
{
    return directory_of(target) + "." + base_name_of(target).substr(0, 200) + ".XXXXXX";
}

/* `pattern` with its last six X replaced by letters and digits not chosen before by this process. */
std::string filled_in(std::string pattern)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long state = 0;
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        std::memset(random, 0, sizeof random);
    unsigned long long mix = ++state * 0x9E3779B97F4A7C15ull ^ static_cast<unsigned long long>(getpid());
    for (std::size_t i = 0; i < 6; ++i, mix /= 62)
        pattern[pattern.size() - 6 + i] = letters[(random[i] + mix) % 62];
    return pattern;
}

/* The path through which the unnamed file open on `fd` can be given a name. */
std::string descriptor_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

/* An unnamed regular file in `directory` (a kill -9 leaves nothing of it), or -1 with errno set. EOPNOTSUPP
 * tells that this system or file system has none (or could not name it later), so a named file must do. */
int open_unnamed(const std::string& directory)
{
#ifdef O_TMPFILE
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A kernel or file system without unnamed files refuses them with one of these.
        if (errno == EISDIR || errno == EINVAL)
            errno = EOPNOTSUPP;
        return -1;
    }
    struct stat info;
    if (stat(descriptor_path(fd).c_str(), &info) != 0) {
        close(fd); // no /proc to name it through later
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
#else
    (void)directory;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

/* Gives the unnamed file open on `fd` the name `name`; false with errno set. */
bool link_unnamed(int fd, const std::string& name)
{
    if (linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    const int error = errno;
#ifdef AT_EMPTY_PATH
    if (error != EEXIST && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
#endif
    errno = error;
    return false;
}

} // namespace

/* What to write for `filename`: the file that is replaced (a symbolic link followed), and whether it is written
 * in place. False, with errno set, for a target that cannot be written at all. */
bool output_file::plan(const std::string& filename)
{
    target_ = filename;
    in_place_ = false;
    if (filename.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat link_info, info;
    exists_ = lstat(filename.c_str(), &link_info) == 0;
    // A symbolic link to a file is followed: the file it leads to is replaced by a renamed copy next to it, and
    // the link stays. A link that leads nowhere yet is written through, creating the file it names.
    if (exists_ && S_ISLNK(link_info.st_mode)) {
        if (char* resolved = realpath(filename.c_str(), nullptr)) {
            struct stat resolved_info;
            if (lstat(resolved, &resolved_info) == 0) {
                target_ = resolved;
                link_info = resolved_info;
            }
            std::free(resolved);
        }
    }
    // A file of another owner is written in place too: a renamed copy would change its owner and group, and a
    // sticky directory such as /tmp refuses to let it be replaced.
    in_place_ = exists_ && (!S_ISREG(link_info.st_mode) || link_info.st_nlink > 1 ||
                            link_info.st_uid != geteuid());
    if (exists_ && stat(filename.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A file we could not truncate must not be replaced behind its owner's back.
    if (!in_place_ && exists_ && access(filename.c_str(), W_OK) != 0)
        return false;
    mode_ = exists_ && !in_place_ ? (link_info.st_mode & 07777) : creation_mode();
    return true;
}

/* The file that replaces the target: unnamed where the system has such files, else under a hidden name next to
 * the target. When neither can be made (a directory that is missing, not writable or out of inodes), false
 * with errno set: the target is not written in place then, which would cut it short on a failed write. */
bool output_file::open_replacement()
{
    const int unnamed = open_unnamed(directory_of(target_));
    if (unnamed >= 0) {
        fd_ = unnamed;
        unnamed_ = true;
    } else {
        if (errno != EOPNOTSUPP)
            return false;
        std::string name = temporary_name_for(target_);
        const ending_signals_blocked between_creating_and_naming;
        const int fd = mkstemp(&name[0]);
        if (fd < 0)
            return false;
        fd_ = fd;
        temporary_ = name;
        temporary_to_remove.store(temporary_.c_str());
    }
    if (fchmod(fd_, mode_) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    return true;
}

bool output_file::open(const std::string& filename)
{
    discard();
    hold_signals();
    if (!plan(filename))
        return false;
    if (!in_place_)
        return open_replacement();
    fd_ = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool output_file::can_open(const std::string& filename)
{
    output_file probe;
    hold_signals();
    if (!probe.plan(filename))
        return false;
    if (!probe.in_place_) {
        if (!probe.open_replacement())
            return false;
        probe.discard();
        return true;
    }
    // Opening a device or a pipe could block or be noticed by its reader: its permission is asked instead. A
    // link that leads nowhere yet is checked when it is written through.
    struct stat info;
    if (stat(filename.c_str(), &info) != 0)
        return true;
    return faccessat(AT_FDCWD, filename.c_str(), W_OK, AT_EACCESS) == 0;
}

bool output_file::write(const char* data, std::size_t n)
{
    if (in_place_)
        return write_through(data, n);
    pending_.append(data, n);
    if (pending_.size() < pending_limit)
        return true;
    const bool ok = write_through(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
}

bool output_file::write_through(const char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t written = ::write(fd_, data, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

bool output_file::commit()
{
    if (!pending_.empty()) {
        const bool ok = write_through(pending_.data(), pending_.size());
        pending_.clear();
        if (!ok) {
            discard();
            return false;
        }
    }
    if (unnamed_) {
        // A name beside the target first, so that a failure to close leaves the target as it was; the handler
        // knows the name before an ending signal can come.
        const ending_signals_blocked between_naming_and_telling;
        std::string name;
        for (int attempt = 0;; ++attempt) {
            name = filled_in(temporary_name_for(target_));
            if (link_unnamed(fd_, name))
                break;
            if (errno != EEXIST || attempt == 99) {
                const int error = errno;
                discard();
                errno = error;
                return false;
            }
        }
        unnamed_ = false;
        temporary_ = name;
        temporary_to_remove.store(temporary_.c_str());
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    if (!temporary_.empty()) {
        if (rename(temporary_.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            discard();
            errno = error;
            return false;
        }
        temporary_to_remove.store(nullptr);
        temporary_.clear();
    }
    release_signals();
    return true;
}

void output_file::discard()
{
    const int error = errno;
    pending_.clear();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    temporary_to_remove.store(nullptr);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
    unnamed_ = false;
    in_place_ = false;
    release_signals();
    errno = error;
}

file_error open_failure(const std::string& filename)
{
    const int error = errno;
    return file_error("Failed to open \"" + filename + "\" for writing. " + std::strerror(error));
}

file_error check_output_file(const std::string& filename)
{
    if (output_file::can_open(filename))
        return file_error();
    return open_failure(filename);
}

file_error write_failure(output_file& out, const std::string& filename)
{
    const int error = errno;
    out.discard();
    return file_error("Failed to write \"" + filename + "\": " + std::strerror(error));
}
