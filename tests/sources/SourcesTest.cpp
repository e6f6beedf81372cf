/*
 * Checks which windows are offered for recording, in what order, and how windows and displays are
 * named, without a real desktop. The helpers build records by hand, and the tests pass them to the
 * filter, the ordering or the naming functions and compare ids or exact text. Window ids act as
 * labels, so an expected order is simply a list of ids. Table cases carry a description that
 * SCOPED_TRACE adds to a failure message. Only constants are shared, so the tests can run in any
 * order.
 */
#include "sources/Sources.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::sources {
namespace {

using WindowPtr = std::shared_ptr<const Window>;

// Optional because an absent identity is a case of its own in the filter. The cases for our own
// window spell the identifier out as a literal, so a change to the constant has to be matched
// there.
const std::optional<std::string> kOurs = std::string(kOwnBundleIdentifier);

// The default identifier belongs to no case of ours, so an application counts as foreign unless a
// test says otherwise. The last field is the same for every application, so no expectation can
// depend on it.
RunningApplication app(std::string name, std::string bundleIdentifier = "org.example.app")
{
    return RunningApplication{std::move(name), std::move(bundleIdentifier), 4242};
}

// The defaults, 800 by 600 at layer 0, pass the filter, so a test spells out only the property it
// is about.
WindowPtr window(uint32_t id, std::string title, std::optional<RunningApplication> owner,
                 Rect frame = {0, 0, 800, 600}, int layer = 0)
{
    auto made = std::make_shared<Window>();
    made->windowID = id;
    made->title = std::move(title);
    made->frame = frame;
    made->windowLayer = layer;
    made->owningApplication = std::move(owner);
    return made;
}

Display display(uint32_t id, int width, int height)
{
    Display made;
    made.displayID = id;
    made.width = width;
    made.height = height;
    return made;
}

std::vector<uint32_t> idsOf(const std::vector<WindowPtr>& windows)
{
    std::vector<uint32_t> ids;
    for (const auto& w : windows)
        ids.push_back(w->windowID);
    return ids;
}

TEST(WindowFilter, KeepsOnlyOrdinaryTitledForeignWindowsLargerThan50Points)
{
    struct Case {
        const char* what;
        WindowPtr window;
        std::optional<std::string> own;
        bool kept;
    };
    // Both sides must be strictly larger than 50: 50.0 is rejected and 50.5 kept. NaN compares
    // false with everything, so "keep if width > 50" drops it while "drop if width <= 50" would
    // let it through. A window without an identifier is kept only if our own identity is known,
    // since otherwise it could be one of ours.
    const std::vector<Case> cases = {
        {"ordinary window", window(1, "main.cpp", app("Editor")), kOurs, true},
        {"dock layer", window(2, "Panel", app("Panel"), {0, 0, 800, 600}, 20), kOurs, false},
        {"below ordinary layer", window(3, "Desktop", app("Files"), {0, 0, 800, 600}, -1), kOurs, false},
        {"our own window", window(4, "Tarvo录屏", app("Tarvo录屏", "tarvo-capture")), kOurs, false},
        {"no owner, our identity known", window(5, "xterm", std::nullopt), kOurs, true},
        {"no owner, our identity absent", window(6, "xterm", std::nullopt), std::nullopt, false},
        {"owner without identifier, our identity absent", window(7, "xterm", app("XTerm", "")), std::nullopt, false},
        {"owner with identifier, our identity absent", window(8, "main.cpp", app("Editor")), std::nullopt, true},
        {"empty identifier on our side counts as absent", window(9, "xterm", std::nullopt), std::string(), false},
        {"empty title", window(10, "", app("Editor")), kOurs, false},
        {"exactly 50 wide", window(11, "narrow", app("Editor"), {0, 0, 50.0, 600}), kOurs, false},
        {"exactly 50 tall", window(12, "flat", app("Editor"), {0, 0, 800, 50.0}), kOurs, false},
        {"50.5 by 50.5", window(13, "small", app("Editor"), {0, 0, 50.5, 50.5}), kOurs, true},
        {"no size", window(14, "NaN", app("Editor"), {0, 0, std::numeric_limits<double>::quiet_NaN(), 600}), kOurs, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isRecordableWindow(*c.window, c.own), c.kept);
        // The ordered list applies the same filter.
        EXPECT_EQ(recordableWindowsInOrder({c.window}, c.own).size(), c.kept ? 1u : 0u);
    }
}

TEST(WindowOrder, ApplicationNameThenTitleByCodePointNoOwnerFirst)
{
    const std::vector<WindowPtr> listed = {
        window(1, "b.txt", app("editor")),
        window(2, "zeta", app("Browser")),
        window(3, "a.txt", app("editor")),
        window(4, "alpha", app("Browser")),
        window(5, "Zebra", app("Browser")),   // upper case before lower case
        window(6, "xterm", std::nullopt),      // no application: the empty name sorts first
        window(7, "Tarvo录屏", app("Tarvo录屏", "tarvo-capture")),
        window(8, "tiny", app("Browser"), {0, 0, 20, 20}),
        window(9, "Ｚ", app("Ｆullwidth")),   // U+FF26 sorts after every ASCII letter
        window(10, "Settings", app("Editor")),
    };
    // Ids 7 (ours) and 8 (20 by 20) are filtered out. The rest go by application: none (6),
    // "Browser" (5, 4, 2), "Editor" (10), "editor" (3, 1), then the fullwidth name (9). Within
    // "Browser", "Zebra" precedes "alpha" because Z is U+005A and a is U+0061.
    EXPECT_EQ(idsOf(recordableWindowsInOrder(listed, kOurs)), (std::vector<uint32_t>{6, 5, 4, 2, 10, 3, 1, 9}));
}

TEST(WindowOrder, ComparesCodePointsNotUtf16Units)
{
    // In UTF-16 the emoji's surrogates (0xD83D…) sort before U+FF21; as code points it is later.
    const std::vector<WindowPtr> listed = {
        window(1, "\U0001F600 smile", app("Chat")),
        window(2, "\uFF21 wide", app("Chat")),
    };
    // The emoji window is listed first, so leaving the list untouched would give {1, 2} and fail.
    // Comparing UTF-8 bytes as unsigned values gives the same order as comparing code points.
    EXPECT_EQ(idsOf(recordableWindowsInOrder(listed, kOurs)), (std::vector<uint32_t>{2, 1}));
}

TEST(WindowOrder, EqualKeysKeepTheServiceOrderIncludingCanonicallyEqualTexts)
{
    // The same visible text in two encodings: é as one code point, and e followed by a combining
    // accent. NFC turns the second into the first, so the two application names must tie.
    const std::string precomposed = "Caf\u00E9";
    const std::string decomposed = "Cafe\u0301";  // sorts first if compared without NFC
    const std::vector<WindowPtr> listed = {
        window(1, "Menu", app(precomposed)),
        window(2, "Same", app("Terminal")),
        window(3, "Menu", app(decomposed)),
        window(4, "Same", app("Terminal")),
        window(5, "Men" "\u00FC", app(precomposed)),
        window(6, "Same", app("Terminal")),
        window(7, "Menu", app(precomposed)),
    };
    // Windows 1, 3 and 7 have equal application and title after NFC, so they stay as listed.
    // Window 5 follows because ü (U+00FC) is above u. A raw comparison would put 3 first, as plain
    // e is below é.
    const std::vector<uint32_t> expected = {1, 3, 7, 5, 2, 4, 6};
    EXPECT_EQ(idsOf(recordableWindowsInOrder(listed, kOurs)), expected);

    // A reload listing them the other way round keeps that order too.
    const std::vector<WindowPtr> reversed(listed.rbegin(), listed.rend());
    // The groups stay where they were and only the ties turn round, 1, 3, 7 becoming 7, 3, 1. This
    // shows that ties follow the listing and not the window id.
    EXPECT_EQ(idsOf(recordableWindowsInOrder(reversed, kOurs)), (std::vector<uint32_t>{7, 3, 1, 5, 6, 4, 2}));
}

TEST(WindowOrder, StaysStableForManyEqualWindows)
{
    // Enough windows that an unstable sort would reorder equal ones, not only in theory.
    std::vector<WindowPtr> listed;
    // Remainders 0, 1 and 2 map to Alpha, Beta and Gamma, so alphabetical order is also remainder
    // order. The expected list is therefore 3, 6, … 90, then 1, 4, … 88, then 2, 5, … 89.
    for (uint32_t id = 1; id <= 90; ++id)
        listed.push_back(window(id, "Same", app(id % 3 == 0 ? "Alpha" : id % 3 == 1 ? "Beta" : "Gamma")));
    std::vector<uint32_t> expected;
    for (const uint32_t group : {0u, 1u, 2u}) {
        for (uint32_t id = 1; id <= 90; ++id) {
            if (id % 3 == group)
                expected.push_back(id);
        }
    }
    EXPECT_EQ(idsOf(recordableWindowsInOrder(listed, kOurs)), expected);
}

TEST(WindowOrder, SkipsMissingRecordsAndKeepsTheRecordsThemselves)
{
    const auto kept = window(1, "main.cpp", app("Editor"));
    const auto ordered = recordableWindowsInOrder({nullptr, kept, nullptr}, kOurs);
    // An ASSERT, because calling front() on an empty vector is undefined.
    ASSERT_EQ(ordered.size(), 1u);
    EXPECT_EQ(ordered.front(), kept);  // the same record, not a copy
}

TEST(DisplayName, ScreenNameFoundByDisplayIdElseGenericName)
{
    const Display screen71 = display(71, 1920, 1080);
    struct Case {
        const char* what;
        std::vector<ScreenInfo> screens;
        std::string name;
    };
    // The name comes from the first screen whose id equals 71, and the generic word stands in if
    // there is none or its name is empty. An absent id never equals 71, so such a screen is passed
    // over even when listed first. The size is always the display's own.
    const std::vector<Case> cases = {
        {"no screens", {}, "显示器 · 1920 × 1080"},
        {"no screen claims it", {{70, "HDMI-1"}, {std::nullopt, "虚拟"}}, "显示器 · 1920 × 1080"},
        {"matching screen", {{70, "HDMI-1"}, {71, "DP-2"}}, "DP-2 · 1920 × 1080"},
        {"first match wins", {{71, "DP-2"}, {71, "DP-2-copy"}}, "DP-2 · 1920 × 1080"},
        {"screen without id is skipped", {{std::nullopt, "未知"}, {71, "内置显示器"}}, "内置显示器 · 1920 × 1080"},
        {"matching screen without a name", {{71, ""}}, "显示器 · 1920 × 1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(displayName(screen71, c.screens), c.name);
    }
    EXPECT_EQ(displayName(display(1, 7680, 4320), {}), "显示器 · 7680 × 4320");
}

TEST(SelectionName, NamesTheChosenWindowOrDisplay)
{
    struct Case {
        const char* what;
        WindowPtr window;
        std::string name;
    };
    // The separator appears only after a non-empty application name, and a missing title is
    // replaced by the generic word, so the text is never blank.
    const std::vector<Case> windows = {
        {"nothing chosen", nullptr, "请选择窗口"},
        {"application and title", window(1, "main.cpp", app("Editor")), "Editor · main.cpp"},
        {"no application", window(2, "xterm", std::nullopt), "xterm"},
        {"application without a name", window(3, "xterm", app("")), "xterm"},
        {"no title", window(4, "", app("Editor")), "Editor · 窗口"},
        {"neither", window(5, "", std::nullopt), "窗口"},
    };
    for (const auto& c : windows) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windowSelectionName(c.window.get()), c.name);
    }

    const Display chosen = display(9, 2560, 1440);
    // With no display chosen the hint is shown even though a screen is available.
    EXPECT_EQ(displaySelectionName(nullptr, {{9, "DP-1"}}), "原生像素 · 不缩小画面");
    EXPECT_EQ(displaySelectionName(&chosen, {{9, "DP-1"}}), "DP-1 · 2560 × 1440");
    EXPECT_EQ(displaySelectionName(&chosen, {}), "显示器 · 2560 × 1440");
}

}  // namespace
}  // namespace tarvo::sources
