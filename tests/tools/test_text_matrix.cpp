// Reader and writer of text matrix files. Numbers are checked against the stream extraction and printf
// they must agree with; files against small fixtures, one per rule.
#include "output_file.h"
#include "text_matrix.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What classic-locale stream extraction makes of a whole token: a number only if it consumes all of it;
// a failed extraction of all of it that stores +-DBL_MAX is an overflow.
number_status extract(const std::string& token, double& value)
{
    // The classic locale keeps '.' as the decimal point, whatever the global locale of the process
    // is.
    std::istringstream in(token);
    in.imbue(std::locale::classic());
    // For an empty token, extraction fails before it stores a value. The caller passes an
    // uninitialised double, so this zero is what the later comparison with DBL_MAX then reads.
    value = 0.0;
    in >> value;
    // The buffer is asked directly because peek() on a stream that has already failed returns end
    // of file without looking. For "1.2.3" extraction stops at the second point, so whole is false
    // and the token is refused although 1.2 was read.
    const bool whole = in.rdbuf()->sgetc() == std::char_traits<char>::eof();
    if (!in.fail() && whole)
        return number_status::ok;
    // "1e" and "1e400" are both consumed whole and both fail. They differ in what is stored: 0 for
    // the incomplete exponent, DBL_MAX for the overflow. DBL_MAX written out in digits does not
    // get here, since its extraction succeeds.
    if (in.fail() && whole && std::fabs(value) == DBL_MAX)
        return number_status::out_of_range;
    return number_status::not_a_number;
}

bool same_bits(double a, double b)
{
    // Comparing bytes tells 0.0 from -0.0, which == takes for equal. The sign of a zero read from
    // a file is part of what is checked.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_parsed_like_stream(const std::string& token)
{
    // extract() stores into expected for non-empty tokens and sets it to zero first, so it needs
    // no initial value here.
    double expected, parsed = 0.0;
    const number_status want = extract(token, expected);
    const number_status got = parse_number(token.data(), token.data() + token.size(), parsed);
    // A failed ASSERT leaves only this function. A caller that loops over many tokens has to ask
    // HasFatalFailure() itself if it wants to stop.
    ASSERT_EQ(static_cast<int>(got), static_cast<int>(want)) << "token \"" << token << "\"";
    // The values are compared for accepted tokens only. What parse_number leaves in its output for
    // a refused token is not laid down here.
    if (want == number_status::ok) {
        EXPECT_TRUE(same_bits(parsed, expected)) << "token \"" << token << "\": " << parsed << " vs " << expected;
    }
}

TEST(ParseNumber, AgreesWithStreamExtractionOnTable)
{
    // The stream supplies the wanted result, so a token can be added without working out its
    // answer. Several sit at a rounding edge: 1.7976931348623158e308 still rounds to DBL_MAX while
    // 1.7976931348623159e308 overflows, 2e-324 rounds to zero while 3e-324 rounds to the smallest
    // subnormal, and 9007199254740993 is 2^53 + 1, a tie that goes to the even neighbour ending in
    // 2.
    const char* tokens[] = {
        "0", "-0", "+0", "5", "+5", "-5", ".5", "5.", "-.5", "+.5e-3", "1e5", "1E5", "1e+5", "1e-5", "1.5e0010",
        "00012", "0.000", "3.14159265358979323846264338327950288", "1e", "1e+", "1e-", "-", "+", ".", "-.",
        "+-5", "--5", "e5", ".e5", "-.e5", "5e.5", "1.2.3", "1-2", "1e5e5", "0x10", "0x1p3", "inf", "-inf",
        "infinity", "nan", "NaN", "nan(1)", "1,5", "1,", "abc", "5x", "x5", "1e400", "-1e400", "1e308",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.797693134862316e308",
        "1e-400", "-1e-400", "2e-324", "3e-324", "4.9e-324", "2.2250738585072011e-308", "1e-310",
        "0.1", "0.2", "0.30000000000000004", "9007199254740993", "123456789012345678901234567890",
        "1e-99999999999", "1e99999999999", "0e99999999999", "4.94065645841e-324", "-4.94065645841e-324",
    };
    for (const char* token : tokens)
        expect_parsed_like_stream(token);
}

TEST(ParseNumber, AgreesWithStreamExtractionOnRandomTokens)
{
    // The fixed seed gives the same tokens in each run, so a failure can be repeated.
    std::mt19937 random(12345);
    const char alphabet[] = "0123456789.+-eE";
    for (int i = 0; i < 200000; ++i) {
        // Lengths run from 1 to 9. With so few characters to draw from, short tokens are often
        // numbers or just miss being one, such as "1e" or "+-5".
        std::string token(1 + random() % 9, ' ');
        // sizeof counts the terminating NUL of the alphabet, 16 for 15 characters. Taking one off
        // keeps NUL bytes out of the tokens.
        for (char& c : token)
            c = alphabet[random() % (sizeof alphabet - 1)];
        expect_parsed_like_stream(token);
        // Stops at the first disagreement about the status, rather than filling the log from
        // 200000 tokens.
        if (HasFatalFailure())
            return;
    }
}

TEST(ParseNumber, ReadsEveryPrintedDoubleBack)
{
    std::mt19937_64 random(7);
    char text[64];
    for (int i = 0; i < 100000; ++i) {
        // Random bit patterns spread the values over the whole range of exponents, subnormals
        // included. Drawing from a uniform distribution would leave nearly all values close to the
        // top of its range.
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Patterns with the highest exponent are infinities or NaNs, whose printed form the reader
        // refuses.
        if (!std::isfinite(value))
            continue;
        // 17 significant digits identify a double exactly, while the 12 digits of the other half
        // in general do not. That is why the parsed value is compared with the stream's reading of
        // the same text and not with value itself. n leaves out the terminating NUL.
        const int n = std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.12g", value);
        expect_parsed_like_stream(std::string(text, n));
    }
}

TEST(FormatNumber, AgreesWithPrintf)
{
    // The listed values surround the places where %.12g changes its notation: 1e-4 prints as
    // 0.0001 but 1e-05 keeps its exponent, and 1e11 prints in full but 1e12 as 1e+12.
    // 999999999999.5 rounds up to 1e+12, so the notation has to be chosen from the exponent after
    // rounding, not before.
    std::vector<double> values = {
        0.0, -0.0, 1.0, -1.0, 100.0, 0.5, 1e-05, 1e-4, 0.0001234, 1e12, 1e11, 999999999999.0, 999999999999.5,
        123456789012.0, 1234567890123.0, 0.1, 1.0 / 3, -2.0 / 3, 1e100, 1e-100, DBL_MAX, -DBL_MAX, DBL_MIN,
        4.9406564584124654e-324, 1e-310, -2.5e-320, 6.02214076e23, 12.5, 3.0e-5,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    };
    std::mt19937_64 random(99);
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // NaNs are left out, but infinities that turn up among the random patterns stay in, as in
        // the table above.
        if (!std::isnan(value))
            values.push_back(value);
    }
    for (int i = 0; i < 20000; ++i) // short decimals, where rounding to 12 digits is most often a tie
        values.push_back(static_cast<double>(random() % 2000001) / 8.0 - 125000.0);
    char expected[64], got[64];
    for (double value : values) {
        // format_number returns the end of the text it wrote, and the caller puts the NUL there
        // before comparing strings.
        std::snprintf(expected, sizeof expected, "%.12g", value);
        *format_number(got, value) = '\0';
        // Comparing text also tells "-0" from "0". The message shows the value in hexadecimal,
        // which loses no bits.
        ASSERT_STREQ(got, expected) << "bits of value " << std::hexfloat << value;
    }
}

// --- files -------------------------------------------------------------------------------------------------

class TextMatrixFiles : public ::testing::Test {
protected:
    // Each test gets a directory of its own, so tests can use the same file names without meeting
    // each other's files. A failed ASSERT in here keeps the test body from running.
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the name has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/vexo_text_matrix_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    // The test framework also calls this after a failed assertion, so files are removed when a
    // test stops early.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string file(const std::string& name, const std::string& content)
    {
        // An existing file of the same name is cut to nothing and rewritten. Tests that loop over
        // cases rely on this to use one name again and again.
        const std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out. Binary mode keeps '\r' and '\n' as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Only builds the name and creates nothing, so it also serves for files that must not exist.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string content(const std::string& path)
    {
        // Returns the bytes unchanged. A file that cannot be opened gives an empty string, just as
        // an empty file does.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        // -A lists names that begin with a dot but leaves out "." and "..", so a hidden temporary
        // file would show up as well.
        FILE* ls = popen(("ls -A '" + dir_ + "'").c_str(), "r");
        char line[4096];
        // A file name of up to 255 bytes and its newline fit the buffer, so each name arrives in
        // one piece. strcspn finds the newline to cut off, or the end of the text if there is
        // none.
        while (fgets(line, sizeof line, ls))
            names.push_back(std::string(line, strcspn(line, "\n")));
        pclose(ls);
        return names;
    }

    std::string dir_;
};

// The descriptors this process holds open.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    // F_GETFD changes nothing and fails for a number that is not open. Numbers from 1024 on are
    // not looked at, so the count is meant to be compared with an earlier one rather than taken by
    // itself.
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// What a library call printed on the two console streams.
struct console_output {
    std::string out, err;
};

template <typename Call>
console_output captured(Call call)
{
    // Both captures have to be ended below before control goes back, so call is expected to return
    // normally. An ASSERT inside a lambda passed as call leaves only that lambda, and the test
    // around it carries on.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    console_output printed;
    printed.out = testing::internal::GetCapturedStdout();
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
}

struct accepted_file {
    // Names the case in failure messages, since all cases share one file name.
    const char* what;
    const char* content;
    std::size_t nof_rows, width;
    std::vector<double> values;
};

TEST_F(TextMatrixFiles, ReadsWellFormedFiles)
{
    // Empty lines add no row and do not affect the width. In "1\n \t \r\n2\n" the middle line
    // holds only whitespace, which leaves two rows of width 1.
    const accepted_file cases[] = {
        {"one value", "5", 1, 1, {5}},
        {"last line without newline", "1 2\n3 4", 2, 2, {1, 2, 3, 4}},
        {"empty lines before, between, after", "\n\n1 2\n\n\n3 4\n\n", 2, 2, {1, 2, 3, 4}},
        {"leading and repeated blanks and tabs", "  \t1 \t 2\n\t3    4\n", 2, 2, {1, 2, 3, 4}},
        {"trailing blanks and tabs", "1 2   \n3 4\t \n", 2, 2, {1, 2, 3, 4}},
        {"DOS line ends", "1 2\r\n3 4\r\n\r\n", 2, 2, {1, 2, 3, 4}},
        {"a line of whitespace only is empty", "1\n \t \r\n2\n", 2, 1, {1, 2}},
        {"stream notation", "+.5e-3 -5. .25 1E2\n", 1, 4, {0.0005, -5, 0.25, 100}},
        {"underflow reads as zero", "1e-400 -1e-400\n", 1, 2, {0.0, -0.0}},
        {"many rows", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 10, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const accepted_file& c : cases) {
        text_matrix rows;
        // The matrix starts out filled, so a reader that appended to it or kept its old width
        // would be noticed.
        rows.values = {42, 43};
        rows.nof_rows = 1;
        rows.width = 2;
        const std::string name = file("data.txt", c.content);
        file_error error;
        EXPECT_EQ(captured([&] { error = read_problem_data(name, rows); }).err, "") << c.what;
        EXPECT_FALSE(error) << c.what << ": " << error.message();
        EXPECT_EQ(rows.nof_rows, c.nof_rows) << c.what;
        EXPECT_EQ(rows.width, c.width) << c.what;
        // Stops the test on a wrong count, because the loop below indexes both vectors by the size
        // of one.
        ASSERT_EQ(rows.values.size(), c.values.size()) << c.what;
        // The bits are compared because "-1e-400" has to come back as -0.0, not just as a zero.
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_TRUE(same_bits(rows.values[i], c.values[i])) << c.what << ", value " << i;
    }
}

TEST_F(TextMatrixFiles, ReadsLinesLongerThanItsBuffer)
{
    // Rows cross the reader's buffer boundary, and one line is longer than the buffer itself.
    std::string long_line, text;
    // A token with its blank takes 5 to 7 bytes, 6890 bytes for each thousand, so one line is
    // about 2 MB long.
    for (int j = 0; j < 300000; ++j)
        long_line += std::to_string(j % 1000) + ".25 ";
    text = long_line + "\n" + long_line + "\n";
    text_matrix rows;
    ASSERT_FALSE(read_problem_data(file("long.txt", text), rows));
    ASSERT_EQ(rows.nof_rows, 2u);
    ASSERT_EQ(rows.width, 300000u);
    for (std::size_t j = 0; j < rows.width; ++j) {
        // A small whole number plus a quarter is exact in binary, so plain equality is right here.
        ASSERT_EQ(rows.row(0)[j], (j % 1000) + 0.25);
        ASSERT_EQ(rows.row(1)[j], (j % 1000) + 0.25);
    }
}

struct refused_file {
    const char* what;
    const char* content;
    const char* message; // the file's path is "F"
};

TEST_F(TextMatrixFiles, RefusesMalformedFilesNamingLineAndText)
{
    const refused_file cases[] = {
        {"empty file", "", "No points read from file \"F\""},
        {"empty lines only", "\n\n  \n\r\n", "No points read from file \"F\""},
        {"comma between numbers", "1 2\n1,2 3\n", "Not a number in line 2 of file \"F\": \"1,2\""},
        {"a word", "\n\n1 2 x\n", "Not a number in line 3 of file \"F\": \"x\""},
        {"number glued to text", "1.5x 2\n", "Not a number in line 1 of file \"F\": \"1.5x\""},
        {"incomplete exponent", "1e\n", "Not a number in line 1 of file \"F\": \"1e\""},
        {"hex", "0x10\n", "Not a number in line 1 of file \"F\": \"0x10\""},
        {"nan", "1 nan\n", "Not a number in line 1 of file \"F\": \"nan\""},
        {"inf", "-inf\n", "Not a number in line 1 of file \"F\": \"-inf\""},
        {"overflow", "1 2\n3 -1e309\n", "Number out of range in line 2 of file \"F\": \"-1e309\""},
        {"longer row", "1 2\n\n3 4 5\n", "Wrong number of values in line 3 of file \"F\": 3, but the first row has 2"},
        {"shorter row", "1 2\n3\n", "Wrong number of values in line 2 of file \"F\": 1, but the first row has 2"},
        {"shorter last line without newline", "1 2\n3", "Wrong number of values in line 2 of file \"F\": 1, but the first row has 2"},
        {"only the first bad line counts", "1 2\n3 x\n4 5 6\n1e999\n", "Not a number in line 2 of file \"F\": \"x\""},
        {"a bad token before a wrong width in its line", "1 2\n3 4 y\n", "Not a number in line 2 of file \"F\": \"y\""},
    };
    // Counted before the loop, so a descriptor left open by one case would also show in the cases
    // after it.
    const std::size_t descriptors = open_descriptors();
    for (const refused_file& c : cases) {
        const std::string name = file("bad.txt", c.content);
        std::string message = c.message;
        // The first capital F of the message is replaced by the path. A message that had another
        // capital F before the file name could not be written in this table.
        message.replace(message.find('F'), 1, name);
        text_matrix rows;
        // Old content in the matrix must be gone after a refusal, so that a caller cannot take it
        // for rows of the refused file.
        rows.values = {1, 2};
        rows.nof_rows = rows.width = 1;
        file_error error;
        const console_output printed = captured([&] { error = read_problem_data(name, rows); });
        EXPECT_EQ(error.message(), message) << c.what;
        EXPECT_EQ(printed.out + printed.err, "") << c.what << ": the reader prints nothing";
        EXPECT_TRUE(rows.values.empty() && rows.nof_rows == 0 && rows.width == 0) << c.what;
        // Counted after captured() has returned, since redirecting the console streams takes
        // descriptors of its own.
        EXPECT_EQ(open_descriptors(), descriptors) << c.what << ": the file is closed again";
    }
}

TEST_F(TextMatrixFiles, ShortensAVeryLongBadToken)
{
    // Tokens of 59 bytes are named whole; from 60 bytes on, their first 60 bytes and "...".
    for (std::size_t n : {58, 59, 100}) {
        const std::string bad = std::string(n, '7') + "x";
        const std::string name = file("bad.txt", bad + "\n");
        text_matrix rows;
        const std::string token = bad.size() < 60 ? bad : bad.substr(0, 60) + "...";
        EXPECT_EQ(read_problem_data(name, rows).message(),
                  "Not a number in line 1 of file \"" + name + "\": \"" + token + "\"");
    }
}

TEST_F(TextMatrixFiles, RefusesFilesItCannotOpen)
{
    const std::size_t descriptors = open_descriptors();
    text_matrix rows;
    // A directory differs from the other two names: opening it for reading can succeed on POSIX
    // systems, so it must be recognised after that and its descriptor closed again. The count
    // below checks that this happens.
    for (const std::string& name : {path("missing.txt"), dir_, std::string("")}) {
        EXPECT_EQ(read_problem_data(name, rows).message(), "Failed to open file \"" + name + "\" for reading.");
        EXPECT_EQ(open_descriptors(), descriptors) << name;
    }
}

TEST_F(TextMatrixFiles, WritesTwelveDigitRows)
{
    // The values are stored row by row, here two rows of three. They cover both notations, a
    // negative zero and a value that does not end within 12 digits.
    const double CX[] = {100, 0.5, 1e-05, -0.0, 1.0 / 3, 1e12};
    const std::string name = path("centers.txt");
    // The older file is longer than the result, so any of its text left behind the new rows would
    // be seen.
    file("centers.txt", "an older and much longer file\nwith several lines\nof text\n");
    file_error error;
    const console_output printed = captured([&] { error = write_cluster_centers(name, CX, 2, 3); });
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(printed.out, "Writing cluster centers to \"" + name + "\"\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(content(name), "100 0.5 1e-05\n-0 0.333333333333 1e+12\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"centers.txt"}); // no temporary file left behind

    // No clusters is a valid result: the write succeeds and replaces the earlier rows with an
    // empty file.
    captured([&] { error = write_cluster_centers(name, CX, 0, 3); });
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(content(name), "");
}

TEST_F(TextMatrixFiles, WrittenCentersReadBackRoundedToTwelveDigits)
{
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> coordinate(-1e6, 1e6);
    const unsigned nclus = 500, dims = 7;
    std::vector<double> CX(nclus * dims);
    // The factor runs from 1e-20 to 1e20, so the coordinates are written partly with an exponent
    // and partly without.
    for (double& x : CX)
        x = coordinate(random) * std::pow(10.0, static_cast<int>(random() % 41) - 20);
    const std::string name = path("centers.txt");
    file_error error;
    captured([&] { error = write_cluster_centers(name, CX.data(), nclus, dims); });
    ASSERT_FALSE(error) << error.message();
    text_matrix rows;
    ASSERT_FALSE(read_problem_data(name, rows));
    ASSERT_EQ(rows.nof_rows, nclus);
    ASSERT_EQ(rows.width, dims);
    char text[64];
    for (std::size_t i = 0; i < CX.size(); ++i) {
        // The value to expect is not the original coordinate but the double nearest to its 12
        // digits, so the text is made here in the same form and converted independently of the
        // reader.
        std::snprintf(text, sizeof text, "%.12g", CX[i]);
        EXPECT_TRUE(same_bits(rows.values[i], std::strtod(text, nullptr))) << text;
    }
}

TEST_F(TextMatrixFiles, KeepsTheModeOfTheFileItReplaces)
{
    const double CX[] = {1, 2};
    const std::string name = file("centers.txt", "old\n");
    // 0640 differs from the 0644 that a new file gets under the common mask 022, so a mode not
    // carried over would be noticed there.
    chmod(name.c_str(), 0640);
    captured([&] {
        ASSERT_FALSE(write_cluster_centers(name, CX, 1, 2));
        ASSERT_FALSE(write_cluster_centers(path("new.txt"), CX, 1, 2));
    });
    struct stat info;
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions and the set-id and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // The mask of the process can only be read by setting it, so it is put back at once. Under 022
    // the new file is expected to have 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(path("new.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
}

TEST_F(TextMatrixFiles, WritesThroughASymbolicLink)
{
    const double CX[] = {1, 2};
    file("real.txt", "old\n");
    // The target is relative and is resolved against the directory of the link, not the working
    // directory of the process.
    ASSERT_EQ(symlink("real.txt", path("link.txt").c_str()), 0);
    captured([&] { ASSERT_FALSE(write_cluster_centers(path("link.txt"), CX, 1, 2)); });
    struct stat info;
    // lstat looks at the link itself, where stat would follow it. A writer that renamed a finished
    // file onto the name of the link would leave a regular file here and the old text in real.txt.
    ASSERT_EQ(lstat(path("link.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(content(path("real.txt")), "1 2\n");
}

// A failed write reports after the progress line, which has already gone out, and prints nothing itself.
TEST_F(TextMatrixFiles, ReportsFilesItCannotOpenForWriting)
{
    const double CX[] = {1, 2};
    const std::pair<std::string, int> cases[] = {
        {path("no/such/dir/centers.txt"), ENOENT}, {dir_, EISDIR}, {std::string(""), ENOENT}};
    for (const auto& [name, reason] : cases) {
        file_error error;
        const console_output printed = captured([&] { error = write_cluster_centers(name, CX, 1, 2); });
        // The reason must be the errno of the failed open. A call made in between that changed
        // errno would show up as another text.
        EXPECT_EQ(error.message(), "Failed to open \"" + name + "\" for writing. " + std::strerror(reason));
        EXPECT_EQ(printed.out, "Writing cluster centers to \"" + name + "\"\n");
        EXPECT_EQ(printed.err, "");
    }
}

// Whether an output can be opened is told before a program's work, and telling it writes nothing: no file is
// made or cut short, and a pipe without a reader is not opened (which would wait for one).
TEST_F(TextMatrixFiles, TellsWhetherAnOutputCanBeOpenedTouchingNothing)
{
    file("old.txt", "earlier result\n");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // The number is the errno to expect, and 0 means that the output can be opened.
    const std::pair<std::string, int> cases[] = {
        {path("old.txt"), 0}, {path("new.txt"), 0}, {path("fifo"), 0}, {"/dev/null", 0},
        {path("no/such/new.txt"), ENOENT}, {dir_, EISDIR}, {"", ENOENT}};
    const std::size_t descriptors = open_descriptors();
    for (const auto& [name, reason] : cases) {
        // Cleared so that a reason left by the case before cannot pass for the one of this case.
        errno = 0;
        const bool can = output_file::can_open(name);
        // errno is read straight after can_open, before check_output_file or anything else can
        // change it.
        EXPECT_EQ(can ? 0 : errno, reason) << name;
        EXPECT_EQ(check_output_file(name).message(),
                  reason ? "Failed to open \"" + name + "\" for writing. " + std::strerror(reason) : "")
            << name;
    }
    // Checked after all the cases: new.txt was reported as possible to open but must not have been
    // made.
    EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "old.txt"}));
    EXPECT_EQ(content(path("old.txt")), "earlier result\n");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(TextMatrixFiles, ReportsAFullDisk)
{
    const double CX[] = {1, 2};
    file_error error;
    captured([&] { error = write_cluster_centers("/dev/full", CX, 1, 2); });
    // On Linux /dev/full can be opened, but writes to it fail with ENOSPC. The error thus comes
    // from writing, and for a row of 4 bytes a buffering writer meets it only when it flushes.
    EXPECT_EQ(error.message(), "Failed to write \"/dev/full\": No space left on device");
}

TEST_F(TextMatrixFiles, AFailedWriteLeavesThePreviousFile)
{
    // A file size limit makes the write fail half way, as a full disk would. The previous file is named
    // directly, by a short name or by one as long as a name may be, or reached through a symbolic link, whose
    // file is kept just the same and the link with it.
    std::vector<double> CX(10000, 1.0 / 7);
    // 255 bytes is the usual limit for a file name on Linux. A temporary name made by adding
    // something to this one would be too long to create.
    const std::string longest_name = std::string(255 - 4, 'c') + ".txt";
    ASSERT_EQ(mkdir(path("links").c_str(), 0755), 0);
    ASSERT_EQ(symlink("centers.txt", path("link.txt").c_str()), 0);
    // This link lies in another directory than its file, so its target has to be resolved from
    // links/ and not from the directory above.
    ASSERT_EQ(symlink("../centers.txt", path("links/up.txt").c_str()), 0);
    struct {
        std::string written, holding; // the name written, the file holding the previous result
    } const cases[] = {{"centers.txt", "centers.txt"},
                       {longest_name, longest_name},
                       {"link.txt", "centers.txt"},
                       {"links/up.txt", "centers.txt"}};
    for (const auto& c : cases) {
        const std::string name = path(c.written);
        // Both files are put back for each case, so that none starts from what the one before
        // left.
        file("centers.txt", "previous result\n");
        file(longest_name, "previous result\n");
        struct rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again without privileges.
        const struct rlimit limit = {4096, before.rlim_max};
        // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the limit
        // fails with EFBIG instead, which is the error that the message has to name.
        void (*previous_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        file_error error;
        // Each value prints as 0.142857142857 and a separator, 15 bytes, so the 10000 values need
        // 150000 bytes and run far past the limit of 4096.
        captured([&] { error = write_cluster_centers(name, CX.data(), 1000, 10); });
        // The limit holds for the whole process, so it is lifted before the checks and before the
        // next case writes its files.
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, previous_handler);
        // The message names the path as the caller gave it, not the file that a link leads to.
        EXPECT_EQ(error.message(), "Failed to write \"" + name + "\": File too large") << c.written;
        EXPECT_EQ(content(path(c.holding)), "previous result\n") << c.written;
        EXPECT_EQ(entries(), (std::vector<std::string>{longest_name, "centers.txt", "link.txt", "links"}))
            << c.written;
        struct stat info;
        ASSERT_EQ(lstat(path("links/up.txt").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        ASSERT_EQ(lstat(path("link.txt").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
}

// --- reading in pieces ----------------------------------------------------------------------------------

// The reader on several threads must give what it gives on one: the same rows and bits, or the same message
// for the same first refused line. Pieces of one byte or more cut even these small files into as many pieces
// as there are threads.
const unsigned thread_counts[] = {2, 3, 7, 16, 64};

struct reading {
    std::string message;
    std::size_t nof_rows = 0, width = 0;
    std::vector<double> values;
};

// The default of one byte lets tiny files be cut into pieces, and the default row limit is far
// above the number of rows used here. A test names these two only when they are its subject.
reading read_with(const std::string& name, unsigned threads, std::size_t max_rows = INT_MAX,
                  std::size_t min_piece_bytes = 1)
{
    reader_settings settings;
    settings.threads = threads;
    settings.min_piece_bytes = min_piece_bytes;
    settings.max_rows = max_rows;
    text_matrix rows;
    reading r;
    r.message = read_text_matrix(name, rows, settings).message();
    r.nof_rows = rows.nof_rows;
    r.width = rows.width;
    r.values = rows.values;
    return r;
}

// Uses EXPECT throughout, so one call can report several differences. Loops that want to stop
// after it must ask HasFailure(), since these failures are not fatal.
void expect_same_reading(const reading& one, const reading& many, const std::string& what)
{
    EXPECT_EQ(many.message, one.message) << what;
    EXPECT_EQ(many.nof_rows, one.nof_rows) << what;
    EXPECT_EQ(many.width, one.width) << what;
    // The sizes are compared first, so memcmp stays within both blocks. It is not called for empty
    // vectors, whose data() may be null.
    EXPECT_TRUE(many.values.size() == one.values.size() &&
                (one.values.empty() ||
                 std::memcmp(many.values.data(), one.values.data(), one.values.size() * sizeof(double)) == 0))
        << what << ": other values";
}

// n lines "i.25 i.5 ... " of `width` values, numbered from 1, with line `bad` (if any) replaced by `text`.
std::string numbered_lines(int n, int width, int bad = 0, const std::string& text = "")
{
    // Two lines of width 3 are "1.0 1.25 1.50" and "2.0 2.25 2.50". The number before the point is
    // that of the line, so a row put in the wrong place changes the values.
    std::string content;
    for (int i = 1; i <= n; ++i) {
        // Lines count from 1, so the default of 0 for bad matches none of them.
        if (i == bad) {
            content += text + "\n";
            continue;
        }
        for (int j = 0; j < width; ++j)
            content += std::to_string(i) + "." + std::to_string(j * 25) + (j + 1 < width ? " " : "\n");
    }
    return content;
}

struct piece_case {
    const char* what;
    std::string content;
    const char* message; // of the one-thread reading, an independent check of the oracle ("" when accepted)
};

TEST_F(TextMatrixFiles, ReadsInPiecesAsInOneThread)
{
    // The row takes 23890 bytes. In the case of seven such wide rows cut into 64 pieces, most
    // pieces contain no line end at all.
    const std::string long_row = [] {
        std::string row;
        for (int j = 0; j < 5000; ++j)
            row += std::to_string(j) + " ";
        return row;
    }();
    const piece_case cases[] = {
        {"well formed", numbered_lines(200, 3), ""},
        {"a bad token near the start", numbered_lines(200, 3, 2, "1 x 3"), "Not a number in line 2"},
        {"a bad token in the middle", numbered_lines(200, 3, 90, "1 2 3y"), "Not a number in line 90"},
        {"two bad lines: the first counts", numbered_lines(200, 3, 150, "1 2") + numbered_lines(10, 3, 5, "z"),
         "Wrong number of values in line 150"},
        {"a number out of range late", numbered_lines(200, 3, 190, "1 2 1e999"), "Number out of range in line 190"},
        {"a bad last line without newline", numbered_lines(200, 3) + "1 2", "Wrong number of values in line 201"},
        {"a wrong width first seen in a later piece", numbered_lines(100, 3, 77, "1 2"),
         "Wrong number of values in line 77"},
        {"later pieces agree among themselves, not with the first row", numbered_lines(30, 3) + numbered_lines(170, 2),
         "Wrong number of values in line 31"},
        {"empty lines, blanks and CRLF everywhere", [] {
             std::string c;
             for (int i = 0; i < 300; ++i)
                 c += i % 3 ? "\r\n\n  \t\r\n" + std::to_string(i) + " -" + std::to_string(i) + "e-3\r\n" : "\n\n";
             return c;
         }(), ""},
        {"empty lines before the first row, which fixes the width", std::string(500, '\n') + numbered_lines(50, 4), ""},
        {"empty lines before a first row of a bad token", std::string(500, '\n') + "7 x\n" + numbered_lines(9, 2),
         "Not a number in line 501"},
        {"a line longer than a piece", numbered_lines(5, 5000) + long_row + "\n" + long_row + "\n", ""},
        {"a long first row, then a short one", long_row + "\n" + numbered_lines(40, 3),
         "Wrong number of values in line 2"},
        {"a long bad line", numbered_lines(20, 3) + std::string(5000, '9') + "x\n" + numbered_lines(20, 3),
         "Not a number in line 21"},
        {"one value", "5", ""},
        {"one line", "1 2 3\n", ""},
        {"one bad line", "1 x\n", "Not a number in line 1"},
        {"empty lines only", std::string(300, '\n'), "No points read"},
        {"blanks only", std::string(300, ' '), "No points read"},
        {"empty", "", "No points read"},
    };
    for (const piece_case& c : cases) {
        const std::string name = file("pieces.txt", c.content);
        // The reading on one thread serves as the reference for the other thread counts.
        const reading one = read_with(name, 1);
        // Only the beginning is compared, so the table need not repeat the path and the token that
        // follow.
        EXPECT_EQ(one.message.substr(0, std::strlen(c.message)), c.message) << c.what;
        for (unsigned threads : thread_counts)
            expect_same_reading(one, read_with(name, threads), std::string(c.what) + ", " +
                                                                   std::to_string(threads) + " threads");
    }
}

TEST_F(TextMatrixFiles, KeepsTheRowLimitInPieces)
{
    // 100 rows against limits below, at and above that number; a refused row at the limit is refused for
    // what is wrong with it, not for the limit.
    struct limit_case {
        const char* what;
        std::string content;
        std::size_t max_rows;
        const char* message;
    };
    const limit_case cases[] = {
        {"below", numbered_lines(100, 2), 37, "Too many rows in file \"F\": at most 37 can be read"},
        {"below, with empty lines", numbered_lines(60, 2) + "\n\n\n" + numbered_lines(40, 2), 61,
         "Too many rows in file \"F\": at most 61 can be read"},
        {"at", numbered_lines(100, 2), 100, ""},
        {"above", numbered_lines(100, 2), 101, ""},
        {"a bad token in the first row beyond", numbered_lines(100, 2, 38, "1 x"), 37,
         "Not a number in line 38 of file \"F\": \"x\""},
        {"a wrong width in the first row beyond", numbered_lines(100, 2, 38, "1"), 37,
         "Wrong number of values in line 38 of file \"F\": 1, but the first row has 2"},
    };
    for (const limit_case& c : cases) {
        const std::string name = file("limit.txt", c.content);
        std::string message = c.message;
        // An accepted file has an empty message without an 'F'. find would then return npos, and
        // replace would throw.
        if (!message.empty())
            message.replace(message.find('F'), 1, name);
        const reading one = read_with(name, 1, c.max_rows);
        EXPECT_EQ(one.message, message) << c.what;
        for (unsigned threads : thread_counts)
            expect_same_reading(one, read_with(name, threads, c.max_rows),
                                std::string(c.what) + ", " + std::to_string(threads) + " threads");
    }
}

TEST_F(TextMatrixFiles, ReadsRandomFilesInPiecesAsInOneThread)
{
    // Files of tokens good and bad, blanks, CR and empty lines, in rows mostly of one width.
    std::mt19937 random(2024);
    // The order matters: tokens 4 to 6 are the refused ones, and the rows below pick good and bad
    // tokens by these positions.
    const char* tokens[] = {"1", "-2.5", "3e-7", ".5", "1e999", "x", "1,5", "7.", "+4E2", "0"};
    const char* blanks[] = {" ", "\t", "  ", "\r", " \v ", "\f"};
    for (int file_number = 0; file_number < 400; ++file_number) {
        const int width = 1 + static_cast<int>(random() % 4);
        // About a third of the files have nothing bad added on purpose. The others have a rate of
        // 1 to 20 in a thousand, applied to each token and to the width of each row.
        const unsigned bad_per_mille = random() % 3 == 0 ? 0 : 1 + random() % 20;
        std::string content;
        const int lines = static_cast<int>(random() % 300);
        for (int i = 0; i < lines; ++i) {
            if (random() % 6 == 0) {
                content += random() % 2 ? "\n" : "\r\n";
                continue;
            }
            // A bad row has one value too many. Such rows and bad tokens are drawn separately, so
            // one file can hold both, and the earlier line has to be the one reported.
            const int n = random() % 1000 < bad_per_mille ? width + 1 : width;
            for (int j = 0; j < n; ++j) {
                const bool bad = random() % 1000 < bad_per_mille;
                content += bad ? tokens[4 + random() % 3] : tokens[random() % 10 < 4 ? 0 : 7 + random() % 3];
                content += blanks[random() % 6];
            }
            // The last line goes without its newline in about half of the files.
            if (i + 1 < lines || random() % 2)
                content += "\n";
        }
        const std::string name = file("random.txt", content);
        const unsigned threads = thread_counts[random() % 5];
        expect_same_reading(read_with(name, 1), read_with(name, threads),
                            "file " + std::to_string(file_number) + ", " + std::to_string(threads) + " threads");
        // The comparison uses EXPECT, so HasFatalFailure() would not notice a difference here.
        if (HasFailure())
            return;
    }
}

TEST_F(TextMatrixFiles, ReadsAPipeWithManyThreadsAsWithOne)
{
    // A pipe has no size to cut: it is read in one go, whatever the threads.
    const std::string content = numbered_lines(3000, 4);
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing waits until a reader opens it, so the writer needs a thread of
    // its own. It uses content and fifo by reference, and both outlive it because it is joined
    // below.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
    // This has to come before the join: the writer cannot finish until someone has read the pipe.
    const reading many = read_with(fifo, 16);
    writer.join();
    expect_same_reading(read_with(file("plain.txt", content), 1), many, "a pipe");
}

// --- line ends ----------------------------------------------------------------------------------------------

// The file with every '\n' of `unix_text` replaced by the line end ends(i) of its i-th line.
template <typename Ends>
std::string with_line_ends(const std::string& unix_text, Ends ends)
{
    std::string text;
    std::size_t line = 0;
    // ends is called once for each '\n', in file order, so it may draw random numbers. A last line
    // without '\n' gets no line end here either.
    for (char c : unix_text)
        text += c == '\n' ? std::string(ends(line++)) : std::string(1, c);
    return text;
}

TEST_F(TextMatrixFiles, ReadsEveryKindOfLineEndAsUnixLineEnds)
{
    // Each file is written with Unix line ends, then with old Mac, DOS and mixed ones (among them "\r\r\n" and
    // "\n\r" around empty lines): every reading, on one thread or in pieces of any size, is that of the Unix
    // file, line numbers in the messages included.
    struct line_end_case {
        const char* what;
        std::string unix_text;
        const char* message;
    };
    // The wanted line numbers include the empty lines: 2 + 90 = 92 for the bad token, 40 + 3 + 60
    // = 103 for the wrong width, and 100 + 1 + 1 = 102 for the bad last line.
    const line_end_case cases[] = {
        {"rows of three", numbered_lines(300, 3), ""},
        {"empty lines, blanks and tabs before the line ends", [] {
             std::string c;
             for (int i = 0; i < 200; ++i)
                 c += i % 4 ? std::to_string(i) + " \t-" + std::to_string(i) + "e-3 \t\n\n \n" : "\n\n";
             return c;
         }(), ""},
        {"the last line without its line end", numbered_lines(50, 2) + "7 8", ""},
        {"one value", "5", ""},
        {"a bad token", "\n\n" + numbered_lines(200, 3, 90, "1 2 3y"), "Not a number in line 92"},
        {"a wrong width after empty lines", numbered_lines(40, 3) + "\n\n\n" + numbered_lines(100, 3, 60, "1 2"),
         "Wrong number of values in line 103"},
        {"a bad last line without its line end", numbered_lines(100, 2) + "\n1", "Wrong number of values in line 102"},
        {"a line longer than many pieces", numbered_lines(3, 400) + "\n" + numbered_lines(3, 400), ""},
        {"empty lines only", std::string(100, '\n'), "No points read"},
    };
    // The order matters for the variants that take these in turn. A "\r" directly followed by the
    // "\n" of an empty line would be one line end instead of two and shift the line numbers. In
    // both cycles "\r" is followed by "\r\n", which gives "\r\r\n", two line ends.
    const char* const kinds[] = {"\r", "\r\n", "\n"};
    std::mt19937 random(7);
    const std::pair<std::string, std::function<const char*(std::size_t)>> variants[] = {
        {"old Mac", [](std::size_t) { return "\r"; }},
        {"DOS", [](std::size_t) { return "\r\n"; }},
        {"CR, CRLF, LF in turn", [&](std::size_t i) { return kinds[i % 3]; }},
        {"LF, CR, CRLF in turn", [&](std::size_t i) { return kinds[(i + 2) % 3]; }},
        {"mixed at random", [&](std::size_t) { return kinds[random() % 3]; }},
    };
    for (const line_end_case& c : cases) {
        const std::string name = file("line_ends.txt", c.unix_text);
        // Read before the file is overwritten with other line ends. The same name is used for
        // both, because the messages contain the path and are compared whole.
        const reading unix_reading = read_with(name, 1);
        EXPECT_EQ(unix_reading.message.substr(0, std::strlen(c.message)), c.message) << c.what;
        for (const auto& variant : variants) {
            file("line_ends.txt", with_line_ends(c.unix_text, variant.second));
            const std::string what = std::string(c.what) + ", " + variant.first + " line ends";
            expect_same_reading(unix_reading, read_with(name, 1), what + ", one thread");
            for (unsigned threads : thread_counts)
                for (std::size_t min_piece : {1, 13})
                    expect_same_reading(unix_reading, read_with(name, threads, INT_MAX, min_piece),
                                        what + ", " + std::to_string(threads) + " threads, pieces of at least " +
                                            std::to_string(min_piece) + " bytes");
        }
    }
}

TEST_F(TextMatrixFiles, ReadsACrlfSplitBetweenTwoReadsAsOneLineEnd)
{
    // The reader takes a regular file 1 MiB at a time on one thread, and a piece 1 MiB + 1 byte at a time: a
    // "\r\n" whose '\r' is the last byte of a read ends one line, not two.
    for (std::size_t split : {std::size_t(1) << 20, (std::size_t(1) << 20) + 1}) {
        // The good last line checks the values. The bad one checks the line number in its message,
        // which would be one too high if the split "\r\n" counted twice.
        for (const char* last_line : {"9 9", "9 x"}) {
            // The rows, then the file with DOS and with Unix line ends.
            std::vector<std::string> rows;
            // Follows the size of the DOS file while it is built, with two bytes for each line
            // end.
            std::size_t dos_size = 0;
            const auto add = [&](const std::string& row) {
                rows.push_back(row);
                dos_size += row.size() + 2;
            };
            // Adds rows of 5 bytes and stops with 16 to 20 bytes left before split, which leaves
            // room for the padded row.
            while (dos_size + 20 < split)
                add("1 2");
            // The padding makes this row split - 1 - dos_size bytes long, so its '\r' lands at
            // offset split - 1. For a split of 1048576 the loop stops at 1048560, and 12 blanks
            // after "1 2" put the '\r' at 1048575. At least 12 blanks are needed in either case,
            // so the unsigned subtraction does not wrap.
            add("1 2" + std::string(split - 1 - dos_size - 3, ' ')); // its '\r' ends a read
            // Filling up to 2.5 MiB makes each half about 1.25 MiB, so with two pieces the first
            // one still goes on after its first read.
            while (dos_size < (std::size_t(5) << 19))
                add("3 4");
            add(last_line);
            std::string text, unix_text;
            for (const std::string& row : rows) {
                text += row + "\r\n";
                unix_text += row + "\n";
            }
            // Checks the arithmetic above. Without this, a change to the rows could move the split
            // away and leave the test passing for no reason.
            ASSERT_EQ(text.substr(split - 1, 2), "\r\n");
            const std::string what = "'\\r' at offset " + std::to_string(split - 1) + ", last line " + last_line;
            const std::string name = file("split.txt", unix_text);
            const reading unix_reading = read_with(name, 1);
            file("split.txt", text);
            expect_same_reading(unix_reading, read_with(name, 1), what + ", one thread");
            expect_same_reading(unix_reading, read_with(name, 2), what + ", two pieces");
        }
    }
}

// Under an address-space cap some threads cannot be started (each wants its stack) and a block of values may
// not fit: the calling thread reads the pieces left over, and a block that cannot be had is refused.
TEST_F(TextMatrixFiles, ReadsInPiecesUnderAnAddressSpaceCap)
{
#ifdef VEXO_UNDER_ASAN
    GTEST_SKIP() << "an address-space cap and the sanitizer's shadow memory do not mix";
#endif
    // A fresh process for each cap, so that no memory freed by earlier tests is there to be taken again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string small = file("small.txt", numbered_lines(20000, 4));
    // Read before any cap is set, on one thread, as the reference for the capped reading.
    const reading one = read_with(small, 1);
    std::string ones;
    for (int i = 0; i < 625000; ++i)
        ones += "1 1 1 1 1 1 1 1\n";
    // 40 MB of values from 10 MB of text: a block beyond any the allocator takes from memory freed before.
    const std::string large = file("large.txt", ones);
    // Swapping with an empty string gives up the 10 MB of text, where clear() would keep the
    // capacity.
    std::string().swap(ones);
    // Sets the cap relative to what the process has mapped already, because that amount differs
    // between builds and machines. It is called only inside the children, which end with the cap
    // still in place.
    const auto cap_address_space = [](std::size_t extra_bytes) {
        std::ifstream status("/proc/self/status");
        std::size_t vm_kb = 0;
        // After the 7 characters of "VmSize:" stoul skips the blanks and stops before the unit.
        // The figure is in units of 1024 bytes.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0)
                vm_kb = std::stoul(line.substr(7));
        // The hard limit is lowered together with the soft one, so the child cannot raise it again
        // without privileges.
        const struct rlimit limit = {vm_kb * 1024 + extra_bytes, vm_kb * 1024 + extra_bytes};
        setrlimit(RLIMIT_AS, &limit);
    };
    // The child tells its result by its exit code, 0 for an equal reading. With 40 MiB to spare,
    // at most five stacks of 8 MiB could fit, so most of the 64 threads asked for cannot start and
    // the reading must still be complete.
    EXPECT_EXIT(
        {
            cap_address_space(std::size_t(40) << 20); // room for a few thread stacks of 8 MiB
            const reading many = read_with(small, 64);
            const bool same = many.message == one.message && many.values.size() == one.values.size() &&
                              std::memcmp(many.values.data(), one.values.data(),
                                          one.values.size() * sizeof(double)) == 0;
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The 5000000 values need 40000000 bytes, about 38 MiB, which do not fit into 24 MiB. The
    // child prints the message to stderr, where the pattern is matched against it, and exits with
    // 0 only if no values were handed out.
    EXPECT_EXIT(
        {
            cap_address_space(std::size_t(24) << 20);
            const reading many = read_with(large, 4);
            std::fprintf(stderr, "%s\n", many.message.c_str());
            std::exit(many.values.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^Not enough memory to read file \".*large.txt\" \\(0 rows read\\)\n$");
    // Room for the block, the stacks and the read buffers of 8 threads: the file is read, every time. Threads
    // that took memory of their own each reserved an arena of 64 MiB, and whether the block still fitted then
    // depended on their timing.
    for (int attempt = 0; attempt < 12; ++attempt)
        EXPECT_EXIT(
            {
                cap_address_space(std::size_t(150) << 20);
                const reading many = read_with(large, 8);
                std::fprintf(stderr, "%s\n", many.message.c_str());
                std::exit(many.values.size() == 5000000 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^\n$")
            << "attempt " << attempt;
}

} // namespace
