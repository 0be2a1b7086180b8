/* What the file functions of the programs return instead of ending the process: nothing, or the one line
 * that tells the user what went wrong with which file. The program prints it on standard error, adds its
 * hint line where it has one, and chooses the exit status. */
#ifndef VEXO_FILE_ERROR_H
#define VEXO_FILE_ERROR_H

#include <cassert>
#include <string>
#include <utility>

class [[nodiscard]] file_error {
public:
    /* No error. */
    file_error() = default;

    /* A failure, told by `message`: one line, without its newline. A file name in it stands exactly as the
     * user gave it, so a name that holds a newline makes the message span two lines. */
    explicit file_error(std::string message) : message_(std::move(message)) { assert(!message_.empty()); }

    /* True when something failed, so that `if (file_error e = f()) ...` handles the failure. */
    explicit operator bool() const { return !message_.empty(); }

    const std::string& message() const { return message_; }

private:
    std::string message_;
};

#endif
