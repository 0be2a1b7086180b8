// Reader and writer of text matrix files. Numbers are checked against the stream extraction and printf
// they must agree with; files against small fixtures, one per rule.
#include "text_matrix.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What classic-locale stream extraction makes of a whole token: a number only if it consumes all of it;
// a failed extraction of all of it that stores +-DBL_MAX is an overflow.
number_status extract(const std::string& token, double& value)
{
    std::istringstream in(token);
    in.imbue(std::locale::classic());
    value = 0.0;
    in >> value;
    const bool whole = in.rdbuf()->sgetc() == std::char_traits<char>::eof();
    if (!in.fail() && whole)
        return number_status::ok;
    if (in.fail() && whole && std::fabs(value) == DBL_MAX)
        return number_status::out_of_range;
    return number_status::not_a_number;
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_parsed_like_stream(const std::string& token)
{
    double expected, parsed = 0.0;
    const number_status want = extract(token, expected);
    const number_status got = parse_number(token.data(), token.data() + token.size(), parsed);
    ASSERT_EQ(static_cast<int>(got), static_cast<int>(want)) << "token \"" << token << "\"";
    if (want == number_status::ok) {
        EXPECT_TRUE(same_bits(parsed, expected)) << "token \"" << token << "\": " << parsed << " vs " << expected;
    }
}

TEST(ParseNumber, AgreesWithStreamExtractionOnTable)
{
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
    std::mt19937 random(12345);
    const char alphabet[] = "0123456789.+-eE";
    for (int i = 0; i < 200000; ++i) {
        std::string token(1 + random() % 9, ' ');
        for (char& c : token)
            c = alphabet[random() % (sizeof alphabet - 1)];
        expect_parsed_like_stream(token);
        if (HasFatalFailure())
            return;
    }
}

TEST(ParseNumber, ReadsEveryPrintedDoubleBack)
{
    std::mt19937_64 random(7);
    char text[64];
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        const int n = std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.12g", value);
        expect_parsed_like_stream(std::string(text, n));
    }
}

TEST(FormatNumber, AgreesWithPrintf)
{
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
        if (!std::isnan(value))
            values.push_back(value);
    }
    for (int i = 0; i < 20000; ++i) // short decimals, where rounding to 12 digits is most often a tie
        values.push_back(static_cast<double>(random() % 2000001) / 8.0 - 125000.0);
    char expected[64], got[64];
    for (double value : values) {
        std::snprintf(expected, sizeof expected, "%.12g", value);
        *format_number(got, value) = '\0';
        ASSERT_STREQ(got, expected) << "bits of value " << std::hexfloat << value;
    }
}

// --- files -------------------------------------------------------------------------------------------------

class TextMatrixFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vexo_text_matrix_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string content(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        FILE* ls = popen(("ls -A '" + dir_ + "'").c_str(), "r");
        char line[4096];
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
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    console_output printed;
    printed.out = testing::internal::GetCapturedStdout();
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
}

struct accepted_file {
    const char* what;
    const char* content;
    std::size_t nof_rows, width;
    std::vector<double> values;
};

TEST_F(TextMatrixFiles, ReadsWellFormedFiles)
{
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
        rows.values = {42, 43};
        rows.nof_rows = 1;
        rows.width = 2;
        const std::string name = file("data.txt", c.content);
        file_error error;
        EXPECT_EQ(captured([&] { error = read_problem_data(name, rows); }).err, "") << c.what;
        EXPECT_FALSE(error) << c.what << ": " << error.message();
        EXPECT_EQ(rows.nof_rows, c.nof_rows) << c.what;
        EXPECT_EQ(rows.width, c.width) << c.what;
        ASSERT_EQ(rows.values.size(), c.values.size()) << c.what;
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_TRUE(same_bits(rows.values[i], c.values[i])) << c.what << ", value " << i;
    }
}

TEST_F(TextMatrixFiles, ReadsLinesLongerThanItsBuffer)
{
    // Rows cross the reader's buffer boundary, and one line is longer than the buffer itself.
    std::string long_line, text;
    for (int j = 0; j < 300000; ++j)
        long_line += std::to_string(j % 1000) + ".25 ";
    text = long_line + "\n" + long_line + "\n";
    text_matrix rows;
    ASSERT_FALSE(read_problem_data(file("long.txt", text), rows));
    ASSERT_EQ(rows.nof_rows, 2u);
    ASSERT_EQ(rows.width, 300000u);
    for (std::size_t j = 0; j < rows.width; ++j) {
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
    const std::size_t descriptors = open_descriptors();
    for (const refused_file& c : cases) {
        const std::string name = file("bad.txt", c.content);
        std::string message = c.message;
        message.replace(message.find('F'), 1, name);
        text_matrix rows;
        rows.values = {1, 2};
        rows.nof_rows = rows.width = 1;
        file_error error;
        const console_output printed = captured([&] { error = read_problem_data(name, rows); });
        EXPECT_EQ(error.message(), message) << c.what;
        EXPECT_EQ(printed.out + printed.err, "") << c.what << ": the reader prints nothing";
        EXPECT_TRUE(rows.values.empty() && rows.nof_rows == 0 && rows.width == 0) << c.what;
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
    for (const std::string& name : {path("missing.txt"), dir_, std::string("")}) {
        EXPECT_EQ(read_problem_data(name, rows).message(), "Failed to open file \"" + name + "\" for reading.");
        EXPECT_EQ(open_descriptors(), descriptors) << name;
    }
}

TEST_F(TextMatrixFiles, WritesTwelveDigitRows)
{
    const double CX[] = {100, 0.5, 1e-05, -0.0, 1.0 / 3, 1e12};
    const std::string name = path("centers.txt");
    file("centers.txt", "an older and much longer file\nwith several lines\nof text\n");
    file_error error;
    const console_output printed = captured([&] { error = write_cluster_centers(name, CX, 2, 3); });
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(printed.out, "Writing cluster centers to \"" + name + "\"\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(content(name), "100 0.5 1e-05\n-0 0.333333333333 1e+12\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"centers.txt"}); // no temporary file left behind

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
        std::snprintf(text, sizeof text, "%.12g", CX[i]);
        EXPECT_TRUE(same_bits(rows.values[i], std::strtod(text, nullptr))) << text;
    }
}

TEST_F(TextMatrixFiles, KeepsTheModeOfTheFileItReplaces)
{
    const double CX[] = {1, 2};
    const std::string name = file("centers.txt", "old\n");
    chmod(name.c_str(), 0640);
    captured([&] {
        ASSERT_FALSE(write_cluster_centers(name, CX, 1, 2));
        ASSERT_FALSE(write_cluster_centers(path("new.txt"), CX, 1, 2));
    });
    struct stat info;
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(path("new.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
}

TEST_F(TextMatrixFiles, WritesThroughASymbolicLink)
{
    const double CX[] = {1, 2};
    file("real.txt", "old\n");
    ASSERT_EQ(symlink("real.txt", path("link.txt").c_str()), 0);
    captured([&] { ASSERT_FALSE(write_cluster_centers(path("link.txt"), CX, 1, 2)); });
    struct stat info;
    ASSERT_EQ(lstat(path("link.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(content(path("real.txt")), "1 2\n");
}

// A failed write reports after the progress line, which has already gone out, and prints nothing itself.
TEST_F(TextMatrixFiles, ReportsFilesItCannotOpenForWriting)
{
    const double CX[] = {1, 2};
    for (const std::string& name : {path("no/such/dir/centers.txt"), dir_, std::string("")}) {
        file_error error;
        const console_output printed = captured([&] { error = write_cluster_centers(name, CX, 1, 2); });
        EXPECT_EQ(error.message(), "Failed to open \"" + name + "\" for writing.");
        EXPECT_EQ(printed.out, "Writing cluster centers to \"" + name + "\"\n");
        EXPECT_EQ(printed.err, "");
    }
}

TEST_F(TextMatrixFiles, ReportsAFullDisk)
{
    const double CX[] = {1, 2};
    file_error error;
    captured([&] { error = write_cluster_centers("/dev/full", CX, 1, 2); });
    EXPECT_EQ(error.message(), "Failed to write \"/dev/full\": No space left on device");
}

TEST_F(TextMatrixFiles, AFailedWriteLeavesThePreviousFile)
{
    // A file size limit makes the write fail half way, as a full disk would.
    std::vector<double> CX(10000, 1.0 / 7);
    const std::string name = file("centers.txt", "previous result\n");
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const struct rlimit limit = {4096, before.rlim_max};
    void (*previous_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    file_error error;
    captured([&] { error = write_cluster_centers(name, CX.data(), 1000, 10); });
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(error.message(), "Failed to write \"" + name + "\": File too large");
    EXPECT_EQ(content(name), "previous result\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"centers.txt"});
}

} // namespace
