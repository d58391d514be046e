/*
 * Checks the two texts a ServerError carries: the message, which is also the plain-text body of
 * its 500 response, and the diagnostic, which names the kind and, for an I/O error, its cause.
 * Kinds without a cause run through one table; I/O errors, built from a std::error_code or from
 * errno, have tests of their own.
 */
#include "backend/server_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace webserver::backend {
namespace {

struct ErrorRow {
    ServerError::Kind kind;
    const char* message;
    const char* diagnostic;
};

// IOError has no row: its diagnostic includes the system's error text and number, so it is not
// fixed by the kind alone.
constexpr ErrorRow kErrors[] = {
    {ServerError::Kind::InvalidLoginUsername, "Invalid Username.", "InvalidLoginUsername"},
    {ServerError::Kind::InvalidVlanEmpty, "Please enter a value between 3 and 4094.", "InvalidVlanEmpty"},
    {ServerError::Kind::InvalidVlanRange,
     "VLAN ID outside of expected range. Please enter a value between 3 and 4094.", "InvalidVlanRange"},
    {ServerError::Kind::InvalidVlanContentType, "Bad input. Please enter an integer between 3 and 4094.",
     "InvalidVlanContentType"},
    {ServerError::Kind::InvalidVlanPort, "Invalid VLAN port.", "InvalidVlanPort"},
    {ServerError::Kind::InvalidUploadFilename, "Invalid File.", "InvalidUploadFilename"},
    {ServerError::Kind::InvalidIpAddress, "Invalid Ip Address.", "InvalidIpAddress"},
    {ServerError::Kind::SFPSpeedFailure, "Error occured while trying to set speed of SFP-port.",
     "SFPSpeedFailure"},
    {ServerError::Kind::ConversionError, "Conversion error.", "ConversionError"},
};

TEST(ServerError, MessageDiagnosticAndResponseOfEveryVariant) {
    for (const auto& row : kErrors) {
        SCOPED_TRACE(row.diagnostic);
        ServerError e(row.kind);
        EXPECT_EQ(e.message(), row.message);
        EXPECT_EQ(e.diagnostic(), row.diagnostic);

        http::Response r = e.to_response();
        EXPECT_EQ(r.status(), 500);
        EXPECT_EQ(r.headers().get("Content-Type"), "text/plain; charset=utf-8");
        // A file body ends the test here, since the next check compares body text.
        ASSERT_FALSE(r.has_file());
        EXPECT_EQ(r.text(), row.message);
    }
}

TEST(ServerError, IoErrorKeepsOsTextOutOfMessageAndResponse) {
    ServerError e = ServerError::io(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(e.kind(), ServerError::Kind::IOError);
    EXPECT_EQ(e.message(), "IO error.");
    // ENOENT is 2 on Linux; number and system text appear here only, not in the message.
    EXPECT_EQ(e.diagnostic(), "IOError(No such file or directory (os error 2))");
    http::Response r = e.to_response();
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.text(), "IO error.");
}

TEST(ServerError, LastOsErrorTakesErrno) {
    // Set directly before the call, because a library call in between could overwrite errno.
    // EACCES is 13 on Linux, as the diagnostic shows.
    errno = EACCES;
    ServerError e = ServerError::last_os_error();
    EXPECT_EQ(e.kind(), ServerError::Kind::IOError);
    EXPECT_EQ(e.cause().value(), EACCES);
    EXPECT_EQ(e.diagnostic(), "IOError(Permission denied (os error 13))");
}

}  // namespace
}  // namespace webserver::backend
