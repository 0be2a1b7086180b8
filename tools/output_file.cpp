#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

extern "C" void remove_temporary_and_end(int signal)
{
    const int error = errno;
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
    }
    ~ending_signals_blocked()
    {
        if (blocked_)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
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

/* The name of a temporary file next to `target`. Of a long base name it keeps the start, so that the name
 * fits where the target's does: a file name has at most 255 bytes. */
std::string temporary_name_for(const std::string& target)
{
    return directory_of(target) + "." + base_name_of(target).substr(0, 200) + ".XXXXXX";
}

} // namespace

bool output_file::open(const std::string& filename)
{
    discard();
    hold_signals();
    target_ = filename;
    if (filename.empty()) {
        errno = ENOENT;
        return false;
    }

    struct stat link_info, info;
    const bool exists = lstat(filename.c_str(), &link_info) == 0;
    // A symbolic link to a file is followed: the file it leads to is replaced by a renamed copy next to it, and
    // the link stays. A link that leads nowhere yet is written through, creating the file it names.
    if (exists && S_ISLNK(link_info.st_mode)) {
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
    const bool in_place = exists && (!S_ISREG(link_info.st_mode) || link_info.st_nlink > 1 ||
                                     link_info.st_uid != geteuid());
    if (exists && stat(filename.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!in_place) {
        // A file we could not truncate must not be replaced behind its owner's back.
        if (exists && access(filename.c_str(), W_OK) != 0)
            return false;
        const std::string name = temporary_name_for(target_);
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        const ending_signals_blocked between_creating_and_naming;
        const int fd = mkstemp(buffer.data());
        if (fd >= 0) {
            const mode_t mode = exists ? (link_info.st_mode & 07777) : creation_mode();
            if (fchmod(fd, mode) != 0) {
                const int error = errno;
                close(fd);
                unlink(buffer.data());
                errno = error;
                return false;
            }
            fd_ = fd;
            temporary_ = buffer.data();
            temporary_to_remove.store(temporary_.c_str());
            return true;
        }
        // No temporary file in that directory (not writable, say): the target itself may still be.
    }
    fd_ = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool output_file::write(const char* data, std::size_t n)
{
    if (temporary_.empty())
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
    release_signals();
    errno = error;
}

file_error open_failure(const std::string& filename)
{
    return file_error("Failed to open \"" + filename + "\" for writing.");
}

file_error write_failure(output_file& out, const std::string& filename)
{
    const int error = errno;
    out.discard();
    return file_error("Failed to write \"" + filename + "\": " + std::strerror(error));
}
