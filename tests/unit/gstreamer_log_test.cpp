#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "media/gstreamer_setup.h"

namespace {

// GLib's and GStreamer's own messages reach the standard error as single lines of the agent,
// outside texts escaped; informational and debug messages stay out.
TEST(GStreamerLog, MessagesOfTheStackAreSingleEscapedLines) {
    ASSERT_TRUE(tesvan::media::init_gstreamer().has_value());
    testing::internal::CaptureStderr();
    g_log("GStreamer", G_LOG_LEVEL_WARNING, "pad %s\nnot linked", "src_0");
    g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "assertion '%s' failed", "G_IS_OBJECT (object)");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "\x1b[2Jcleared");
    g_log("GStreamer", G_LOG_LEVEL_INFO, "not shown");
    g_log("GStreamer", G_LOG_LEVEL_DEBUG, "not shown either");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GStreamer warning: pad src_0\\nnot linked\n"
              "GLib-GObject critical: assertion 'G_IS_OBJECT (object)' failed\n"
              "GLib message: \\u{1b}[2Jcleared\n");
}

}  // namespace
