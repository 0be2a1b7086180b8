// The terminal status line, under a pseudo-terminal in raw mode (so the bytes read back are exactly those
// written) with a clock the test moves by hand, and on a pipe, a file and /dev/null, where nothing may appear.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

double fake_now = 0.0;
double fake_clock() { return fake_now; }

/* A pseudo-terminal pair: the status line writes to the terminal side, the test reads the master side. */
class pseudo_terminal {
public:
    pseudo_terminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            std::abort();
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (terminal_ < 0)
            std::abort();
        termios raw{};
        tcgetattr(terminal_, &raw);
        cfmakeraw(&raw);
        tcsetattr(terminal_, TCSANOW, &raw);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        set_width(200);
    }
    ~pseudo_terminal()
    {
        close(terminal_);
        close(master_);
    }
    int terminal() const { return terminal_; }
    void set_width(unsigned short columns)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(master_, TIOCSWINSZ, &size);
    }
    /* Everything written to the terminal since the last call. */
    std::string drain()
    {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0)
                bytes.append(buffer, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return bytes;
        }
    }

private:
    int master_ = -1;
    int terminal_ = -1;
};

const std::string clear_to_end = "\033[K";

std::string drawn(const std::string& text) { return "\r" + text + clear_to_end; }

}  // namespace

TEST(progress_line, formats_the_state_of_a_run)
{
    struct {
        unsigned run, nof_runs, pass;
        unsigned long long changed;
        double seconds;
        const char* expected;
    } cases[] = {
        {1, 3, 12, 4817, 12.34, "run 1 of 3, pass 12, 4817 points changed, 12.3 s"},
        {1, 1, 1, 1, 0.0, "run 1 of 1, pass 1, 1 point changed, 0.0 s"},
        {2, 2, 40, 0, 0.96, "run 2 of 2, pass 40, 0 points changed, 1.0 s"},
        {4294967295u, 4294967295u, 4294967295u, 4294967296ull, 3600.04,
         "run 4294967295 of 4294967295, pass 4294967295, 4294967296 points changed, 3600.0 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_progress(c.run, c.nof_runs, c.pass, c.changed, c.seconds), c.expected);
}

TEST(progress_line, draws_at_most_four_times_a_second_and_erases_before_the_next_line)
{
    pseudo_terminal pty;
    fake_now = 100.0;
    {
        progress_line line(pty.terminal(), fake_clock);
        ASSERT_TRUE(line.enabled());

        fake_now = 100.1;  // too soon after the start: a short run shows nothing
        line.update(1, 2, 1, 500);
        EXPECT_EQ(pty.drain(), "");
        line.erase();      // nothing shown, nothing to erase
        EXPECT_EQ(pty.drain(), "");

        fake_now = 100.3;
        line.update(1, 2, 2, 40);
        EXPECT_EQ(pty.drain(), drawn("run 1 of 2, pass 2, 40 points changed, 0.3 s"));
        fake_now = 100.5;  // 0.2 s after the last drawing
        line.update(1, 2, 3, 7);
        EXPECT_EQ(pty.drain(), "");
        fake_now = 100.6;
        line.update(2, 2, 1, 500);
        EXPECT_EQ(pty.drain(), drawn("run 2 of 2, pass 1, 500 points changed, 0.6 s"));

        line.erase();
        EXPECT_EQ(pty.drain(), "\r" + clear_to_end);
        line.erase();
        EXPECT_EQ(pty.drain(), "");
    }
    EXPECT_EQ(pty.drain(), "") << "the line was erased already";

    // Passes every millisecond for a second: four drawings, at 0.25, 0.5, 0.75 and 1 s.
    fake_now = 0.0;
    {
        progress_line line(pty.terminal(), fake_clock);
        for (int ms = 1; ms <= 1000; ++ms) {
            fake_now = ms / 1000.0;
            line.update(1, 1, static_cast<unsigned>(ms), 1);
        }
        const std::string bytes = pty.drain();
        EXPECT_EQ(bytes, drawn("run 1 of 1, pass 250, 1 point changed, 0.2 s") +
                             drawn("run 1 of 1, pass 500, 1 point changed, 0.5 s") +
                             drawn("run 1 of 1, pass 750, 1 point changed, 0.8 s") +
                             drawn("run 1 of 1, pass 1000, 1 point changed, 1.0 s"));
    }
    EXPECT_EQ(pty.drain(), "\r" + clear_to_end) << "the destructor erases a line still shown";
}

TEST(progress_line, stays_within_one_row_of_a_narrow_terminal)
{
    pseudo_terminal pty;
    pty.set_width(20);
    fake_now = 0.0;
    progress_line line(pty.terminal(), fake_clock);
    fake_now = 1.0;
    line.update(1, 3, 12, 4817);
    // One column is kept free: a line filling the row would put the cursor on the next one on some terminals.
    EXPECT_EQ(pty.drain(), drawn(std::string("run 1 of 3, pass 12, 4817 points changed").substr(0, 19)));
}

TEST(progress_line, writes_nothing_where_there_is_no_terminal)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);

    struct {
        const char* what;
        int fd;
    } targets[] = {{"pipe", pipe_ends[1]}, {"file", fileno(file)}, {"/dev/null", devnull}};
    for (const auto& target : targets) {
        fake_now = 0.0;
        {
            progress_line line(target.fd, fake_clock);
            EXPECT_FALSE(line.enabled()) << target.what;
            for (int step = 1; step <= 20; ++step) {
                fake_now = step;
                line.update(1, 1, static_cast<unsigned>(step), 3);
            }
            line.erase();
        }
    }
    close(pipe_ends[1]);
    char byte;
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), 0) << "bytes on the pipe";
    close(pipe_ends[0]);
    EXPECT_EQ(std::ftell(file), 0L);
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(std::ftell(file), 0L) << "bytes in the file";
    std::fclose(file);
    close(devnull);
}
