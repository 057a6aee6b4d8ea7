#include "platform/system_error.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tesvan::platform {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(SystemError, FileNotFoundTextEndsWithTheCode) {
    SystemError error = system_error_from_code(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.text(), error.message + " (os error 2)");
    EXPECT_TRUE(ends_with(error.text(), ". (os error 2)")) << error.text();
}

// The system's texts come with a line break; none of it may stay, but the final period does.
TEST(SystemError, SystemTextsAreTrimmedAndKeepTheirPeriod) {
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_DATA,
                       ERROR_INVALID_PARAMETER, ERROR_ALREADY_EXISTS}) {
        SCOPED_TRACE(code);
        SystemError error = system_error_from_code(static_cast<int>(code));
        EXPECT_EQ(error.code, static_cast<int>(code));
        ASSERT_FALSE(error.message.empty());
        EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos) << error.message;
        EXPECT_NE(error.message.front(), ' ') << error.message;
        EXPECT_EQ(error.message.back(), '.') << error.message;
    }
}

TEST(SystemError, CodeWithoutSystemTextStillHasAMessage) {
    SystemError error = system_error_from_code(0x2345'6789);
    EXPECT_EQ(error.code, 0x2345'6789);
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(ends_with(error.text(), " (os error 591751049)")) << error.text();
}

TEST(SystemError, LastErrorIsTheThreadsLastError) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    SystemError error = last_system_error();
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.message, system_error_from_code(5).message);
}

// What std::thread throws when no thread can be made: an errno value of the C++ library, which
// the system's texts would read as another error (11 is ERROR_BAD_FORMAT).
TEST(SystemError, LibraryErrorsKeepTheirOwnTextAndCode) {
    std::system_error thrown(std::make_error_code(std::errc::resource_unavailable_try_again));
    SystemError error = system_error_from_library(thrown.code());
    EXPECT_EQ(error.code, EAGAIN);
    EXPECT_EQ(error.message, thrown.code().message());
    EXPECT_EQ(error.text(), thrown.code().message() + " (os error " + std::to_string(EAGAIN) + ")");
    EXPECT_NE(error.message, system_error_from_code(EAGAIN).message);
}

}  // namespace
}  // namespace tesvan::platform
