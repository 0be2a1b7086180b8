#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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

} // namespace

bool output_file::open(const std::string& filename)
{
    discard();
    target_ = filename;
    if (filename.empty()) {
        errno = ENOENT;
        return false;
    }

    struct stat link_info, info;
    const bool exists = lstat(filename.c_str(), &link_info) == 0;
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
        std::string name = directory_of(filename) + "." + base_name_of(filename) + ".XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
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
        temporary_.clear();
    }
    return true;
}

void output_file::discard()
{
    const int error = errno;
    pending_.clear();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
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
