/*
 * Checks how CFtpLineAssembler turns successive reads into command lines with the Telnet sequences
 * taken out. Feed hands the reads to one assembler in order and gathers what its handler receives;
 * the handler can stop at a chosen line. An unfinished line stays in the assembler between reads.
 */
#include "ftp/ftp_line_assembler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the handler saw: each line's text, or "<too long>".
struct Collected {
    std::vector<std::string> lines;
    bool stopped = false;
    // The bytes after the line the handler stopped at.
    std::string rest;
};

// The caller owns the assembler, so an unfinished line lives on into the next Feed. After a stop
// the untaken bytes go to rest, and the following reads are still handed in.
Collected Feed(CFtpLineAssembler& assembler, const std::vector<std::string>& reads,
               const std::string& stop_after = "") {
    Collected collected;
    for (const std::string& read : reads) {
        const size_t taken = assembler.ParseBuffer(
            read.data(), read.size(), [&](const CStdStr& line, bool too_long) {
                collected.lines.push_back(too_long ? "<too long>" : std::string(line));
                return stop_after.empty() || line != stop_after;
            });
        // A stop shows as fewer bytes taken than were given.
        collected.stopped = collected.stopped || taken < read.size();
        collected.rest += read.substr(taken);
    }
    return collected;
}

struct LineCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
};

TEST(FtpLineAssemblerTest, CutsReadsIntoLines) {
    const std::string iac = "\xff";
    // The NUL row passes its length, 11, because the literal would otherwise end at the NUL. The
    // last row splits its string since "\xffb" would be read as one escape.
    const LineCase cases[] = {
        {"pipelined commands in one read are all handed on in order",
         {"USER bob\r\nPASS x\r\nPWD\r\nNOOP\r\n"},
         {"USER bob", "PASS x", "PWD", "NOOP"}},
        {"a command split over reads is assembled once", {"NO", "OP\r", "\n"}, {"NOOP"}},
        {"bare CR and bare LF each end a line; empty lines give nothing",
         {"\r\n\r\nNOOP\rPWD\n\n"},
         {"NOOP", "PWD"}},
        {"a line without its end waits for the next read", {"NOOP"}, {}},
        {"a NUL byte ends the text handed on", {std::string("NOOP\0junk\r\n", 11)}, {"NOOP"}},
        {"an interrupt and data mark before ABOR are taken out",
         {iac + "\xf4" + iac + "\xf2" + "ABOR\r\n"},
         {"ABOR"}},
        {"a Telnet sequence split over reads is taken out", {iac, "\xf4", "ABOR\r\n"}, {"ABOR"}},
        {"option negotiation is taken out with its option byte",
         {iac + "\xfb\x01NOOP" + iac + "\xfd\x03\r\n"},
         {"NOOP"}},
        {"a subnegotiation is taken out up to its end",
         {iac + "\xfa\x18\x01xterm" + iac + "\xf0PWD\r\n"},
         {"PWD"}},
        {"a doubled IAC stands for the byte",
         {"CWD a" + iac + iac + "b\r\n"},
         {"CWD a\xff"
          "b"}},
    };
    for (const LineCase& row : cases) {
        SCOPED_TRACE(row.name);
        // New for each row, or the unfinished NOOP would run into the next row's text.
        CFtpLineAssembler assembler;
        EXPECT_EQ(Feed(assembler, row.reads).lines, row.lines);
    }
}

// "CWD " and kMaxLineLength - 5 letters make one character less than the limit, which is accepted;
// one more is refused. A long line split over two reads is reported once, and the NOOP behind it
// still arrives.
TEST(FtpLineAssemblerTest, RefusesLinesOfTheLimitAndLonger) {
    const std::string longest_accepted =
        "CWD " + std::string(CFtpLineAssembler::kMaxLineLength - 5, 'a');
    ASSERT_EQ(longest_accepted.size(), CFtpLineAssembler::kMaxLineLength - 1);
    const std::string at_limit = longest_accepted + "b";
    const std::string very_long = "CWD " + std::string(2000, 'c');

    CFtpLineAssembler assembler;
    const Collected collected =
        Feed(assembler, {longest_accepted + "\r\n", at_limit + "\r\n", very_long.substr(0, 1000),
                         very_long.substr(1000) + "\r\nNOOP\r\n"});
    EXPECT_EQ(collected.lines,
              (std::vector<std::string>{longest_accepted, "<too long>", "<too long>", "NOOP"}));
}

// Had "PAS" been kept, the second Feed would give "PASNOOP".
TEST(FtpLineAssemblerTest, StoppingDropsTheRestOfTheRead) {
    CFtpLineAssembler assembler;
    const Collected first = Feed(assembler, {"AUTH TLS\r\nUSER evil\r\nPAS"}, "AUTH TLS");
    EXPECT_TRUE(first.stopped);
    EXPECT_EQ(first.lines, std::vector<std::string>{"AUTH TLS"});
    // Neither the dropped line nor the partial one comes back with the next read.
    EXPECT_EQ(Feed(assembler, {"NOOP\r\n"}).lines, std::vector<std::string>{"NOOP"});
}

TEST(FtpLineAssemblerTest, TheRestAfterAStopGoesOnWhenHandedInAgain) {
    CFtpLineAssembler assembler;
    const Collected first = Feed(assembler, {"FEAT\r\nHELP\r\nNO"}, "FEAT");
    EXPECT_EQ(first.lines, std::vector<std::string>{"FEAT"});
    // The line ended at its CR, so the LF is left over; handed in again it makes an empty line,
    // which is not passed on.
    EXPECT_EQ(first.rest, "\nHELP\r\nNO");
    EXPECT_EQ(Feed(assembler, {first.rest, "OP\r\n"}).lines,
              (std::vector<std::string>{"HELP", "NOOP"}));
}

}  // namespace
