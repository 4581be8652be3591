// On Windows the projector's default report is a real message box: with no
// reporter installed, a failed load shows one with the text and title of the
// failure, system-modal (topmost) for the memory error only. A hook on the
// test's own thread reads each box once its dialog is set up and presses OK,
// so nothing waits for a click. Needs a display (run under xvfb-run).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qor_aux.h"
#include "tavo/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

struct Box {
    std::string title;
    std::string text;
    bool topmost = false;
};

std::vector<Box> g_boxes;

LRESULT CALLBACK after_message(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    if (code == HC_ACTION && call->message == WM_INITDIALOG) {
        char title[128] = {};
        char text[256] = {};
        ::GetWindowTextA(call->hwnd, title, sizeof title);
        ::GetDlgItemTextA(call->hwnd, 0xFFFF, text, sizeof text);  // the message's static
        const LONG ex_style = ::GetWindowLongA(call->hwnd, GWL_EXSTYLE);
        g_boxes.push_back({title, text, (ex_style & WS_EX_TOPMOST) != 0});
        ::PostMessageA(call->hwnd, WM_COMMAND, IDOK, 0);
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

qor::platform::HGLOBAL no_memory(unsigned, std::uint32_t) { return nullptr; }

TEST(DefaultReport, ShowsAMessageBoxWithTheTextTitleAndModality) {
    // A desktop of its own: the process's default one may have been set up
    // by an earlier program that had no display.
    HDESK desktop =
        ::CreateDesktopA("qor-message-box-test", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(::SetThreadDesktop(desktop));
    HHOOK hook =
        ::SetWindowsHookExA(WH_CALLWNDPROCRET, after_message, nullptr, ::GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    ASSERT_EQ(TAVO_SET_REPORTER(nullptr, nullptr, nullptr), 1);

    EXPECT_EQ(XAL_TAVO_OPEN(1, "no such directory\\missing.coef"), 0);

    const double coefficients[] = {4.0, 2.0, 1.0, 2.0, 3.0, 4.0, 10.0, 20.0, 2.0, 5.0};
    const char* const file = "message_box_test.coef";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(coefficients), sizeof coefficients);
    const qor::platform::Calls saved = qor::platform::calls();
    qor::platform::calls().GlobalAlloc = no_memory;
    EXPECT_EQ(XAL_TAVO_OPEN(1, file), 0);
    qor::platform::calls() = saved;
    ::UnhookWindowsHookEx(hook);
    std::remove(file);

    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[0].title, "TAVO Error");
    EXPECT_EQ(g_boxes[0].text, "Cannot open coefficient file!");
    EXPECT_FALSE(g_boxes[0].topmost) << "task-modal";
    EXPECT_EQ(g_boxes[1].title, "TAVO Memory Error");
    EXPECT_EQ(g_boxes[1].text, "Insufficient Memory!");
    EXPECT_TRUE(g_boxes[1].topmost) << "system-modal";
}

}  // namespace
