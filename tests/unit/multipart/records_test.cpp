/*
 * Checks how each form record is filled from a multipart body and which message a bad field
 * produces. Most tests build a body from parts, run it through read_form and reduce the result to
 * one line with outcome, touching the record itself only after seeing "ok". Together they pin down
 * the order of events: fields are checked as they arrive, the first failed check ends the reading,
 * and fields that never came are checked as empty text. Others split bodies into chunks to show
 * what a text field keeps when its value is cut.
 */
#include "multipart/records.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "form_body.hpp"

namespace webserver::multipart {
namespace {

using testing::form_body;
using testing::outcome;
using testing::Part;
using testing::read_form;

// Captures what the readers write to standard output.
class StdoutCapture {
public:
    // Redirects std::cout for the lifetime of the object and remembers the previous buffer.
    StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // Runs before buffer_ is destroyed, so std::cout is not left pointing at a dead buffer, even
    // when a failed ASSERT leaves the test early.
    ~StdoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    // Declared before old_, whose initialiser already hands this stream's buffer to std::cout;
    // swapping the two would use it before it is constructed.
    std::ostringstream buffer_;
    std::streambuf* old_;
};

struct TextCase {
    std::string value;
    std::string expected;  // "ok" or the failure
};

TEST(LoginForm, UsernameIsLettersAndDigitsInTheUnicodeSense) {
    // Any letter or numeric character passes, whatever its script; punctuation, spaces,
    // underscores and currency signs do not. An empty name passes too, which is why the
    // undecodable last value is accepted: it is read as empty text before the check.
    const TextCase cases[] = {
        {"J\xC3\xB6rg7", "ok"},
        {"admin", "ok"},
        {"", "ok"},
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "ok"},            // Cyrillic
        {"\xE5\xB1\xB1\xE7\x94\xB0\xD9\xA3", "ok"},            // CJK and an Arabic-Indic digit (Nd)
        {"x\xE2\x85\xA0\xC2\xB2", "ok"},                       // Roman numeral (Nl), superscript two (No)
        {"user.name", "Invalid Username."},
        {"user name", "Invalid Username."},
        {"user_name", "Invalid Username."},
        {"a\xE2\x82\xAC", "Invalid Username."},                // euro sign
        {"bad\xFF", "ok"},  // not UTF-8: read as the empty text
    };
    for (const auto& c : cases) {
        // The password has spaces at both ends and inside, to show that it is neither checked for
        // characters nor trimmed.
        auto r = read_form<MultipartRequestLogin>({{"username", c.value}, {"password", " p a s s "}});
        ASSERT_EQ(outcome(r), c.expected) << c.value;
        // A failed form holds no record, and std::get would throw on it.
        if (c.expected != "ok") continue;
        const auto& login = std::get<MultipartRequestLogin>(r);
        // The undecodable name is stored as empty text, not as its raw bytes; the others are
        // stored as sent.
        EXPECT_EQ(login.username, c.value == "bad\xFF" ? "" : c.value);
        EXPECT_EQ(login.password, " p a s s ");
    }
}

TEST(LoginForm, MissingFieldsAreEmpty) {
    // The explicit vector<Part> matters: a single braced pair of literals could also be taken as a
    // vector of strings, which is the chunk overload.
    auto r = read_form<MultipartRequestLogin>(std::vector<Part>{{"other", "x"}});
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(std::get<MultipartRequestLogin>(r).username, "");
    EXPECT_EQ(std::get<MultipartRequestLogin>(r).password, "");
}

TEST(IpAddrForm, AddressIsFourDecimalOctets) {
    // There must be exactly four pieces, each a decimal number from 0 to 255 with nothing around
    // it. A single sign and leading zeros are accepted, so "-0" passes while "-1" is out of range.
    // 4294967297 is 2^32 + 1 and would look like 1 if it wrapped in 32 bits; it has to be refused.
    const TextCase cases[] = {
        {"192.168.1.10", "ok"},
        {"+1.02.3.4", "ok"},
        {"-0.0.0.0", "ok"},
        {"0.0.0.255", "ok"},
        {"000000000001.2.3.4", "ok"},
        {"192.168.1", "Invalid Ip Address."},
        {"1.2.3.4.5", "Invalid Ip Address."},
        {"1..3.4", "Invalid Ip Address."},
        {"1.2.3.", "Invalid Ip Address."},
        {"256.1.1.1", "Invalid Ip Address."},
        {"-1.0.0.0", "Invalid Ip Address."},
        {"4294967297.1.1.1", "Invalid Ip Address."},
        {"a.b.c.d", "Invalid Ip Address."},
        {" 1.2.3.4", "Invalid Ip Address."},
        {"1.2.3.4 ", "Invalid Ip Address."},
        {"+-1.2.3.4", "Invalid Ip Address."},
        {"", "Invalid Ip Address."},
    };
    for (const auto& c : cases) {
        auto r = read_form<MultipartRequestIpAddr>({{"mode", "static"}, {"ipaddr", c.value}});
        ASSERT_EQ(outcome(r), c.expected) << c.value;
        if (c.expected == "ok") {
            EXPECT_EQ(std::get<MultipartRequestIpAddr>(r).ipaddr, c.value);
            EXPECT_EQ(std::get<MultipartRequestIpAddr>(r).mode, "static");
        }
    }
}

// A field that never arrives does not skip its check; the empty text fails it.
TEST(IpAddrForm, MissingAddressIsCheckedAsEmpty) {
    EXPECT_EQ(outcome(read_form<MultipartRequestIpAddr>(std::vector<Part>{{"mode", "dhcp"}})),
              "Invalid Ip Address.");
}

// The mode is neither trimmed nor compared with a list of known values.
TEST(LeaveTimeForm, ModeIsTakenAsSent) {
    auto r = read_form<MultipartRequestLeaveTime>(std::vector<Part>{{"mode", " 10G\t"}});
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(std::get<MultipartRequestLeaveTime>(r).mode, " 10G\t");
}

// The vlan member is compared only when expected is "ok"; the failing cases leave it at 0.
struct VlanCase {
    std::string vlanadd;
    std::string expected;
    std::int32_t vlan = 0;
};

TEST(VlanForm, VlanChecksInOrder) {
    const std::string range = "VLAN ID outside of expected range. Please enter a value between 3 and 4094.";
    // Empty text is refused first, then text with a character that is not numeric, then text that
    // does not parse as a number, and last a value out of range. Numeric is meant in the Unicode
    // sense, so an Arabic-Indic three gets past the second check and fails at the parse, as
    // 99999999999 does by overflowing. Zero is accepted although it lies below 3, while 2 is not.
    const VlanCase cases[] = {
        {"", "Please enter a value between 3 and 4094."},
        {"12a", "Bad input. Please enter an integer between 3 and 4094."},
        {"-5", "Bad input. Please enter an integer between 3 and 4094."},
        {"+5", "Bad input. Please enter an integer between 3 and 4094."},
        {" 5", "Bad input. Please enter an integer between 3 and 4094."},
        {"0", "ok", 0},
        {"2", range},
        {"4095", range},
        {"3", "ok", 3},
        {"0003", "ok", 3},
        {"4094", "ok", 4094},
        {"99999999999", "Please enter a value between 3 and 4094."},
        {"\xD9\xA3", "Please enter a value between 3 and 4094."},  // Arabic-Indic three
        {"1\xC2\xB2", "Please enter a value between 3 and 4094."},  // superscript two
    };
    for (const auto& c : cases) {
        // Created anew for each case, so the text holds just what this one form printed.
        StdoutCapture out;
        auto r = read_form<MultipartRequestVLAN>({{"vlanadd", c.vlanadd}, {"ports", "1"}});
        ASSERT_EQ(outcome(r), c.expected) << c.vlanadd;
        // Only the range failure also writes a line to standard output, and its wording differs
        // from the message returned.
        EXPECT_EQ(out.text(), c.expected == range ? "ID outside of expected range.\n" : "") << c.vlanadd;
        if (c.expected == "ok") {
            EXPECT_EQ(std::get<MultipartRequestVLAN>(r).vlan, c.vlan);
            EXPECT_EQ(std::get<MultipartRequestVLAN>(r).port, 3);
        }
    }
}

TEST(VlanForm, PortIsTheEnteredNumberPlusTwo) {
    // Unlike vlanadd, ports may carry a sign. Both the parse and the addition must fit 32 bits:
    // 2147483645 gives 2147483647, the largest value; 2147483646 parses but overflows when two is
    // added; 2147483648 does not even parse. All of these failures share one message.
    const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
        {"1", 3}, {"-2", 0}, {"+4", 6}, {"007", 9}, {"2147483645", 2147483647},
        {"-2147483648", -2147483646}, {"abc", std::nullopt}, {"", std::nullopt},
        {"2147483646", std::nullopt}, {"2147483648", std::nullopt}, {"-", std::nullopt},
        {"1 ", std::nullopt}, {"\xD9\xA3", std::nullopt},
    };
    for (const auto& [ports, port] : cases) {
        auto r = read_form<MultipartRequestVLAN>({{"vlanadd", "10"}, {"ports", ports}});
        // An empty optional marks an input that must be refused.
        if (!port) {
            EXPECT_EQ(outcome(r), "Invalid VLAN port.") << ports;
            continue;
        }
        ASSERT_EQ(outcome(r), "ok") << ports;
        EXPECT_EQ(std::get<MultipartRequestVLAN>(r).port, *port);
    }
}

TEST(VlanForm, ReadingLoop) {
    // With two bad fields, the one sent first decides the message, since each is checked on
    // arrival. A repeated field is checked again and replaces the earlier value, so a later bad
    // one spoils a good one. Names match exactly, including case. Fields that are missing are
    // checked after the body ends, vlanadd before ports.
    const struct {
        const char* what;
        std::vector<Part> parts;
        std::string expected;
        std::int32_t vlan = 0;
    } cases[] = {
        {"ports first and invalid wins", {{"ports", "x"}, {"vlanadd", "12a"}}, "Invalid VLAN port."},
        {"vlanadd first and invalid wins", {{"vlanadd", "12a"}, {"ports", "x"}},
         "Bad input. Please enter an integer between 3 and 4094."},
        {"later part replaces", {{"vlanadd", "5"}, {"ports", "1"}, {"vlanadd", "7"}}, "ok", 7},
        {"later bad part fails", {{"vlanadd", "5"}, {"vlanadd", "x"}, {"ports", "1"}},
         "Bad input. Please enter an integer between 3 and 4094."},
        {"names differing in case are skipped", {{"VLANADD", "x"}, {"vlanadd", "5"}, {"Ports", "x"}, {"ports", "1"}},
         "ok", 5},
        {"missing vlanadd is checked first", {}, "Please enter a value between 3 and 4094."},
        {"missing ports", {{"vlanadd", "5"}}, "Invalid VLAN port."},
        {"missing vlanadd", {{"ports", "1"}}, "Please enter a value between 3 and 4094."},
    };
    for (const auto& c : cases) {
        auto r = read_form<MultipartRequestVLAN>(c.parts);
        ASSERT_EQ(outcome(r), c.expected) << c.what;
        if (c.expected == "ok") {
            EXPECT_EQ(std::get<MultipartRequestVLAN>(r).vlan, c.vlan) << c.what;
        }
    }
}

TEST(VlanForm, FailedCheckEndsReadingEvenBeforeAMalformedRest) {
    // The last delimiter in this body is the closing one; cutting there leaves room to append a
    // further part.
    const std::string head = form_body({{"ports", "x"}});
    // The rest would be a stream error, but the check failed first and nothing more is read.
    std::string body = head.substr(0, head.rfind("--" + testing::kBoundary));
    // A header line without a colon would be a stream error if it were reached, and the extra
    // chunks after it would be no valid form either.
    body += "--" + testing::kBoundary + "\r\nbroken header\r\n\r\n";
    EXPECT_EQ(outcome(read_form<MultipartRequestVLAN>(std::vector<std::string>{body, "more", "bytes"})),
              "Invalid VLAN port.");
}

TEST(PortForm, OnlyPortsGiven) {
    // "1,2" passes because this record keeps ports as plain text; it is not read as a number as in
    // the VLAN form.
    auto r = read_form<MultipartRequestPort>(std::vector<Part>{{"ports", "1,2"}});
    ASSERT_EQ(outcome(r), "ok");
    const auto& p = std::get<MultipartRequestPort>(r);
    EXPECT_EQ(p.ports, "1,2");
    for (const std::string* s : {&p.ptpthresh, &p.mrpleave, &p.vlanadd, &p.vlandel, &p.avbenable})
        EXPECT_EQ(*s, "");
}

TEST(PortForm, EachNameFillsItsMember) {
    // The parts are sent in a different order from the comparison below, and each has its own
    // value, so two swapped members would show.
    auto r = read_form<MultipartRequestPort>(std::vector<Part>{{"avbenable", "on"}, {"vlandel", "4"},
                                                               {"vlanadd", "3"}, {"mrpleave", "2"},
                                                               {"ptpthresh", "1"}, {"ports", "5"}});
    ASSERT_EQ(outcome(r), "ok");
    const auto& p = std::get<MultipartRequestPort>(r);
    EXPECT_EQ(std::vector<std::string>({p.ptpthresh, p.mrpleave, p.vlanadd, p.vlandel, p.avbenable, p.ports}),
              std::vector<std::string>({"1", "2", "3", "4", "on", "5"}));
}

TEST(ReadString, ValueIsTheFirstPieceTheStreamDelivers) {
    const std::string body = form_body({{"ptpthresh", "12345"}, {"ports", "abc"}});
    // The cut lands two bytes into the value, so the stream delivers "12" and then "345". The
    // record keeps the first piece and drops the second, and the next field is still read
    // correctly.
    const std::size_t cut = body.find("12345") + 2;
    auto r = read_form<MultipartRequestPort>(std::vector<std::string>{body.substr(0, cut), body.substr(cut)});
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(std::get<MultipartRequestPort>(r).ptpthresh, "12");
    EXPECT_EQ(std::get<MultipartRequestPort>(r).ports, "abc");
}

TEST(ReadString, UnreadableDataIsTheEmptyText) {
    // The body ends in the headers of "vlanadd": its value is empty, and that check fails
    // before the stream's own error is looked at.
    const std::string body = "--" + testing::kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"vlanadd\"\r\n\r\n";
    EXPECT_EQ(outcome(read_form<MultipartRequestVLAN>(std::vector<std::string>{body})),
              "Please enter a value between 3 and 4094.");
    // The same truncated body under another field name. An empty username passes its check, so
    // reading goes on and the stream's own error comes out instead.
    auto login = std::string(body).replace(body.find("vlanadd"), 7, "username");
    EXPECT_EQ(outcome(read_form<MultipartRequestLogin>(std::vector<std::string>{login})),
              "400 Multipart stream is incomplete");
}

TEST(TextForms, StreamErrorsAreAnswered400) {
    EXPECT_EQ(outcome(read_form<MultipartRequestLogin>({form_body({})}, std::nullopt)),
              "400 No Content-Type header found");
    EXPECT_EQ(outcome(read_form<MultipartRequestVLAN>({form_body({{"vlanadd", "5"}})}, "multipart/form-data")),
              "400 Multipart boundary is not found");
    const std::string cut = form_body({{"vlanadd", "5"}, {"ports", "1"}});
    // Removing 10 bytes takes the closing "--" and CRLF plus the last 6 characters of the
    // boundary. Both values are complete and valid by then, so no field check hides the stream
    // error.
    EXPECT_EQ(outcome(read_form<MultipartRequestVLAN>({cut.substr(0, cut.size() - 10)})),
              "400 Multipart stream is incomplete");
}

// Split in two at every position, a body whose values are not cut gives the same record; a cut
// value is its first piece.
TEST(TextForms, SameRecordAtEverySplit) {
    const std::vector<Part> parts{{"ptpthresh", "70"}, {"skipped", "xyz"}, {"vlanadd", "3,4"},
                                  {"avbenable", "on"}, {"ports", "1,2,3"}};
    const std::string body = form_body(parts);
    // Both ends are included, so an empty first chunk and an empty last chunk are tried as well.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        auto r = read_form<MultipartRequestPort>(std::vector<std::string>{body.substr(0, i), body.substr(i)});
        ASSERT_EQ(outcome(r), "ok") << i;
        const auto& p = std::get<MultipartRequestPort>(r);
        const std::pair<const std::string*, std::string> fields[] = {
            {&p.ptpthresh, "70"}, {&p.vlanadd, "3,4"}, {&p.avbenable, "on"}, {&p.ports, "1,2,3"}};
        for (const auto& [member, value] : fields) {
            // The search includes the blank line before the value and the CRLF after it, so it
            // cannot match the same characters elsewhere in the body; adding 4 steps over that
            // blank line to the value's first byte.
            const std::size_t at = body.find("\r\n\r\n" + value + "\r\n") + 4;
            // Strict on both sides: a cut just before or just after the value leaves it whole. For
            // "70", only a cut one byte in counts, and then "7" is expected.
            const bool split = i > at && i < at + value.size();
            EXPECT_EQ(*member, split ? value.substr(0, i - at) : value) << "split at " << i;
        }
        // This field is never sent, so it has to stay empty wherever the body is cut.
        EXPECT_EQ(p.mrpleave, "");
    }
}

}  // namespace
}  // namespace webserver::multipart
