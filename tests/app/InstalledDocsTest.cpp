// What the package installs beside the binary says what the binary does: the man page names
// every command and option the usage names, the version is the one the AppStream file
// releases, and the shells' completions offer the commands, the values and the ids `list`
// prints.

#include "app/CaptureRun.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <string_view>

namespace {

using tarvo::test::CaptureRun;
using tarvo::test::finishCapture;
using tarvo::test::launchCapture;

// Both paths are built at static initialisation. kCompletions reads kSource, so it has to stay
// below it in this file.
const QString kSource = QStringLiteral(TARVO_SOURCE_DIR);
const QString kCompletions = kSource + QStringLiteral("/src/app/data/completions/");

// A file that cannot be opened is a non-fatal failure here: the test goes on with an empty string,
// and the caller's own checks then fail too.
QString readText(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

CaptureRun runCapture(const QStringList& arguments, const QProcessEnvironment& environment)
{
    auto process = launchCapture(arguments, environment);
    return finishCapture(*process);
}

// Takes away what would lead Qt to a display or a chosen platform plugin, so `--help` and
// `--version` have to answer as they would on a bare console.
QProcessEnvironment withoutDesktop()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// Returns the first capture group of each match, in text order and without repeats, so a pattern
// needs one group. Multiline mode lets ^ match at the start of any line, not just at the start of
// the text.
QStringList matches(const QString& text, const QString& pattern)
{
    QStringList found;
    auto it = QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    found.removeDuplicates();
    return found;
}

TEST(ManPage, NamesEveryCommandAndOptionTheUsageNames)
{
    const CaptureRun help = runCapture({"--help"}, withoutDesktop());
    ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
    // roff writes a literal hyphen as \-.
    const QString page = readText(kSource + QStringLiteral("/docs/tarvo-capture.1")).replace(QStringLiteral("\\-"), "-");

    const QStringList options = matches(help.out, QStringLiteral("(--[a-z][a-z0-9-]*)"));
    // A floor on the count: if the usage changed its layout and the pattern found nothing, the
    // loop below would pass without checking anything.
    ASSERT_GE(options.size(), 10) << help.out.toStdString();
    for (const QString& option : options)
        EXPECT_TRUE(page.contains(option)) << option.toStdString() << " is in --help but not in the man page";

    const QStringList commands = matches(help.out, QStringLiteral("^  tarvo-capture ([a-z]+)"));
    ASSERT_GE(commands.size(), 8) << help.out.toStdString();
    // A mention in running text is not enough: the command must open a .B, .BR or .BI line. The \b
    // stops a longer word from standing in for it, so ".B started" does not count for "start".
    for (const QString& command : commands)
        EXPECT_TRUE(page.contains(QRegularExpression(QStringLiteral("^\\.B[RI]? %1\\b").arg(command),
                                                     QRegularExpression::MultilineOption)))
            << command.toStdString() << " has no entry of its own in the man page";
}

TEST(Version, IsTheReleasedOneAndNeedsNoDesktop)
{
    const CaptureRun version = runCapture({"--version"}, withoutDesktop());
    EXPECT_EQ(version.exitCode, 0) << version.err.toStdString();
    EXPECT_EQ(version.out.toStdString(), "tarvo-capture " TARVO_VERSION "\n");

    const QString metainfo = readText(kSource + QStringLiteral("/src/app/data/tarvo-capture.metainfo.xml"));
    const QStringList released = matches(metainfo, QStringLiteral("<release version=\"([^\"]+)\""));
    ASSERT_FALSE(released.isEmpty());
    // matches() keeps document order, so this compares the first release element; a new release
    // goes at the top of the list.
    EXPECT_EQ(released.front().toStdString(), TARVO_VERSION) << "the newest release in the AppStream file";
}

// What a shell prints for a script run with the real program first on PATH.
QString shellOutput(const QString& shell, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(TARVO_CAPTURE_EXE)).absolutePath()
                                                   + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(shell, arguments);
    // The wait comes before the exit code and the output are read, as both are complete only once
    // the shell has ended. A script that exits non-zero fails the test here, whatever it printed.
    EXPECT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The ids under one heading of `tarvo-capture list`.
QStringList listedIds(const QString& heading)
{
    // Runs in the full environment, as shellOutput() does, so the list and the completion look at
    // the same display.
    const CaptureRun list = runCapture({"list"}, QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(list.exitCode, 0) << list.err.toStdString();
    QStringList ids;
    QString current;
    for (const QString& line : list.out.split('\n')) {
        // A line without indentation, a blank one included, becomes the current heading, so an
        // entry belongs to the nearest such line above it.
        if (!line.startsWith(' ')) {
            current = line;
            continue;
        }
        // Two spaces end the id column: "  42  Some title" is trimmed to "42  Some title" and
        // gives "42". Without the trim, the indentation would yield an empty first section.
        // Entries opening with a full-width parenthesis are not taken as ids.
        const QString id = line.trimmed().section(QStringLiteral("  "), 0, 0);
        if (current == heading && !id.startsWith(QStringLiteral("（")))
            ids << id;
    }
    return ids;
}

// As a set, the result ignores order and repeats. Skipping empty parts matters when nothing is
// offered: printf still prints one blank line, which must become an empty set.
QSet<QString> words(const QString& text)
{
    const QStringList split = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    return {split.begin(), split.end()};
}

struct CompletionCase {
    const char* name;
    const char* line;  // the words typed, the last one being completed
    QStringList expected;
};

class BashCompletion : public testing::TestWithParam<CompletionCase> {};

TEST_P(BashCompletion, OffersWhatTheCommandTakes)
{
    const auto& param = GetParam();
    // Empty parts are kept on purpose: "tarvo-capture record --quality " splits into four words,
    // the last one empty, and COMP_CWORD becomes 3. The quotes added below keep that empty word as
    // an array element in bash.
    QStringList typed = QString::fromUtf8(param.line).split(' ');
    QString wordsArray;
    for (const QString& word : typed)
        wordsArray += QStringLiteral("'%1' ").arg(word);
    // Sets by hand the variables bash fills on a Tab press, then calls the completion function
    // directly. `complete -p` fails if the script did not register the command, and the && chain
    // carries any failure to the exit code that shellOutput() checks.
    const QString script = QStringLiteral("source '%1tarvo-capture.bash' && complete -p tarvo-capture >/dev/null && "
                                          "COMP_WORDS=(%2) && COMP_CWORD=%3 && _tarvo_capture && printf '%s\\n' \"${COMPREPLY[@]}\"")
                               .arg(kCompletions, wordsArray)
                               .arg(typed.size() - 1);
    const QSet<QString> offered = words(shellOutput(QStringLiteral("bash"), {"-c", script}));
    const QSet<QString> expected(param.expected.begin(), param.expected.end());
    // The sets must be equal, so an extra offer fails as well as a missing one: a new command
    // starting with "st" has to be added to the first case below.
    EXPECT_EQ(offered, expected) << param.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BashCompletion,
    testing::Values(CompletionCase{"commands", "tarvo-capture st", {"start", "stop", "status"}},
                    CompletionCase{"quality", "tarvo-capture record --quality ", {"clear", "compatible", "editing"}},
                    CompletionCase{"fps", "tarvo-capture record --fps ", {"30", "60"}},
                    CompletionCase{"backend", "tarvo-capture record --backend ", {"portal", "x11"}},
                    CompletionCase{"recordOptions", "tarvo-capture record --no-c", {"--no-cursor", "--no-countdown"}},
                    CompletionCase{"statusOptions", "tarvo-capture status --", {"--json", "--follow"}}),
    [](const testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

// The ids come from the running desktop: the test X server's displays and windows.
TEST(BashCompletionOfIds, OffersTheIdsListPrints)
{
    // Each option is paired with the heading, exactly as `list` prints it, under which its ids
    // stand.
    for (const auto& [option, heading] : {std::pair{"--display", "显示器"}, std::pair{"--window", "窗口"}}) {
        const QString script = QStringLiteral("source '%1tarvo-capture.bash' && COMP_WORDS=(tarvo-capture record %2 '') && "
                                              "COMP_CWORD=3 && _tarvo_capture && printf '%s\\n' \"${COMPREPLY[@]}\"")
                                   .arg(kCompletions, QString::fromLatin1(option));
        const QStringList ids = listedIds(QString::fromUtf8(heading));
        // The view compares the text, where == on two const char* would compare addresses. Only
        // displays must exist; with no windows, both sides are empty sets and still match.
        if (std::string_view(option) == "--display") {
            ASSERT_FALSE(ids.isEmpty()) << "the test X server has a display";
        }
        EXPECT_EQ(words(shellOutput(QStringLiteral("bash"), {"-c", script})), QSet<QString>(ids.begin(), ids.end()))
            << option;
    }
}

TEST(OtherShellsCompletion, ParseAndOfferTheValues)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zsh")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("fish")).isEmpty())
        GTEST_SKIP() << "zsh or fish is not installed";
    // With -n zsh parses the script without running it, so a syntax error shows up through the
    // exit code checked in shellOutput(); the output is not needed.
    shellOutput(QStringLiteral("zsh"), {"-n", kCompletions + QStringLiteral("_tarvo-capture")});
    // `complete -C` prints the candidates for the given command line; its trailing space asks for
    // the value after --quality. Fish may add a description to a candidate, so the values are
    // looked for within the output instead of compared as a set.
    const QString fish = shellOutput(QStringLiteral("fish"),
                                     {"-c", QStringLiteral("source '%1tarvo-capture.fish'; complete -C 'tarvo-capture record --quality '")
                                                .arg(kCompletions)});
    for (const char* value : {"clear", "compatible", "editing"})
        EXPECT_TRUE(fish.contains(QString::fromLatin1(value))) << fish.toStdString();
}

}  // namespace
