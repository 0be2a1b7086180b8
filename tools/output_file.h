/* An output file that never passes a failed write off as a result.
 *
 * A regular file (or a name not yet taken) is written to a new file in the same directory, which replaces the
 * target only after every line was written and the file closed without error; on failure the new file is
 * removed and the previous file stays as it was. Where the system has unnamed files (O_TMPFILE), the new file
 * has no name while it is written, so even a kill -9 leaves nothing behind; it is named ".NAME.XXXXXX" (NAME the
 * target's name, the X random) just before it is renamed over the target. Elsewhere it is written under that
 * hidden name from the start. The new file gets the mode of the file it replaces, or 0666 less the umask when
 * there was none, as a plain truncating open would. Targets that are not regular files (a device such as
 * /dev/null, a pipe), files with several hard links and files of another owner are written in place, so that
 * the device, the links or the ownership is kept. A target whose new file cannot be made (a directory that is
 * missing, not writable, or out of inodes) is refused, never written in place. A symbolic link is followed to
 * the file it leads to, which is then replaced as the target itself would be, and the link kept.
 *
 * Written in place, each line goes out with its own write() call, so a reader of the pipe or device sees every
 * line at once. A new file is invisible until it replaces the target, so its lines are gathered into large
 * writes instead. Errors leave errno set for the caller's message.
 *
 * While the file is open, a file size limit (ulimit -f) is a write error (EFBIG) rather than the end of the
 * program by SIGXFSZ, and a hangup, interrupt, quit or termination signal removes a named temporary file before
 * it ends the program as it would have. One output_file is open at a time.
 */
#ifndef VEXO_OUTPUT_FILE_H
#define VEXO_OUTPUT_FILE_H

#include "file_error.h"

#include <cstddef>
#include <string>

class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() { discard(); }

    /* Opens `filename` for writing; false, with errno set, if it cannot be opened. */
    bool open(const std::string& filename);

    /* Whether open(filename) would succeed now, so that a program can refuse a bad output before its work:
     * false, with errno set, if not. Creates, truncates and leaves nothing. */
    static bool can_open(const std::string& filename);

    /* Writes the n bytes at data (one line); false, with errno set, on a write error (a full disk, for
     * instance). Under a temporary name the bytes may wait in memory until commit(). */
    bool write(const char* data, std::size_t n);

    /* Closes the file and moves it into place; false, with errno set, if either fails. */
    bool commit();

    /* Closes and, when written under a temporary name, removes the file. The destructor does it too. */
    void discard();

private:
    bool plan(const std::string& filename);
    bool open_replacement();
    bool write_through(const char* data, std::size_t n);

    int fd_ = -1;
    std::string pending_; /* lines not yet written to the new file */
    std::string target_;
    std::string temporary_; /* the new file's name; empty while it has none, and when writing in place */
    bool exists_ = false;   /* whether the target exists */
    bool in_place_ = false;
    bool unnamed_ = false; /* the new file has no name yet */
    unsigned mode_ = 0;    /* the new file's permissions */
};

/* The refusal of a target that cannot be opened, the reason told by errno:
 * "Failed to open \"<filename>\" for writing. <reason>" */
file_error open_failure(const std::string& filename);

/* Nothing when `filename` can be opened for writing now (output_file::can_open), else its open_failure. */
file_error check_output_file(const std::string& filename);

/* The refusal after a failed write or commit of `out`: discards the file and returns
 * "Failed to write \"<filename>\": <reason>", the reason told by errno. */
file_error write_failure(output_file& out, const std::string& filename);

#endif
