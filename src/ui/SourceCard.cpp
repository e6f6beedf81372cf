/*
 * Builds the card where the user picks what is recorded and keeps it in step with the recorder.
 * Clicks and menu picks call setters on the recorder, and render() writes the recorder's state
 * back into the widgets. render() also swaps the two middle rows: one asks for a first listing,
 * the other holds the menus once a display is listed. chooseRegion() opens an overlay for the
 * selected display and passes the drawn rectangle to the recorder, with overlay_ telling whether
 * one is still open. Both rows must be built before the constructor adds them to the card.
 */
#include "ui/SourceCard.h"

#include "session/Recorder.h"
#include "ui/Controls.h"
#include "ui/RegionOverlay.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvo::ui {

namespace {

// Lists `items` in the menu unless it lists them already, and shows the item of `chosen` (none
// when no item has that identifier).
void showChoice(QComboBox* menu, const SourceNames::Items& items, uint32_t chosen)
{
    // An unchanged list is left alone, because clear() would drop the current item on each render.
    // The counts are compared first, which also keeps items[i] in range; a new text under an old
    // identifier forces a rebuild too.
    bool same = menu->count() == static_cast<int>(items.size());
    for (int i = 0; same && i < menu->count(); ++i)
        same = menu->itemData(i).toUInt() == items[i].first && menu->itemText(i) == items[i].second;
    if (!same) {
        menu->clear();
        for (const auto& [id, text] : items)
            menu->addItem(text, id);
    }
    // -1 is QComboBox's "no current item". With identifiers 7 and 9, a choice of 9 gives index 1
    // and a choice of 5 gives -1, so a source that has gone leaves the menu blank. Filling an
    // empty menu makes its first item current, hence the correction after the loop.
    int index = -1;
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        if (items[i].first == chosen) {
            index = i;
            break;
        }
    }
    if (menu->currentIndex() != index)
        menu->setCurrentIndex(index);
}

QComboBox* makeChoice(const QString& name, QWidget* parent)
{
    auto* menu = new QComboBox(parent);
    menu->setObjectName(name);
    menu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Sizes the menu by the minimum contents length below instead of its longest item, so a long
    // window title cannot widen the card; the expanding policy then fills the row.
    menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    menu->setMinimumContentsLength(8);
    menu->setFont(theme::font(12));
    return menu;
}

// The screen that shows a display: the one at its place in the desktop, else the primary one.
QScreen* screenOf(const Display* display)
{
    if (display) {
        // Only an exact match of the corner counts, after the casts have dropped any fraction: a
        // display whose frame starts at 1920, 0 needs a screen whose geometry starts at 1920, 0.
        const QPoint origin(static_cast<int>(display->frame.x), static_cast<int>(display->frame.y));
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->geometry().topLeft() == origin)
                return screen;
    }
    return QGuiApplication::primaryScreen();
}

// The fetch tasks are the recorder's own; closing the window does not stop them.
void fetchSources(Recorder& recorder) { recorder.loadSources(); }

}  // namespace

// The recorder and the names are held by reference and must outlive the card. The widgets are
// children of the card or of its rows, so Qt deletes them and the raw pointers own nothing.
SourceCard::SourceCard(Recorder& recorder, SourceNames& names, QWidget* parent)
    : Card(14, Qt::AlignLeft, parent)
    , recorder_(recorder)
    , names_(names)
    , scope_(new SegmentedControl({QStringLiteral("整个屏幕"), QStringLiteral("单个窗口"), QStringLiteral("屏幕区域")}, this))
    , note_(makeLabel({}, 10, QFont::Normal, theme::muted(), this, 0))
{
    emptyState_ = makeEmptyState();
    sourceRow_ = makeSourceRow();
    setObjectName(QStringLiteral("sourceCard"));
    scope_->setObjectName(QStringLiteral("scope"));
    note_->setObjectName(QStringLiteral("sourceNote"));
    connect(scope_, &SegmentedControl::activated, this, [this](int index) {
        // The index follows the order of the labels given to scope_: 0 whole display, 1 window, 2
        // region. render() maps the modes back to the same numbers, so the two places must change
        // together.
        if (index == 2) {
            recorder_.setRegionMode(true);
        } else {
            // Two flags hold three choices, so both are written here: index 0 asks for both off,
            // index 1 for window mode alone.
            recorder_.setRegionMode(false);
            recorder_.setWindowMode(index == 1);
        }
    });

    addRow(cardHeading(QStringLiteral("01"), QStringLiteral("录制内容"), this));
    addRow(scope_);
    addRow(emptyState_);
    addRow(sourceRow_);
    addRow(note_);
}

// Builds the row shown while no display is listed. The texts left empty here are filled by
// render(), which reads from the recorder whether a listing runs and what the permission's state
// is.
QWidget* SourceCard::makeEmptyState()
{
    auto* state = new QWidget(this);
    state->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(state);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    authorize_ = new FlatButton({}, theme::font(12, QFont::Medium), theme::primaryText(), state);
    authorize_->setObjectName(QStringLiteral("authorize"));
    authorize_->setLeadingSymbol(Symbol::display, 13);
    authorize_->setTrailingSymbol(Symbol::arrowUpRight, 11);
    authorize_->setPadding(QMargins(12, 12, 12, 12));
    authorize_->setBackground(theme::white(0.06), 8);
    authorize_->setFillWidth(true);
    connect(authorize_, &FlatButton::clicked, this, [this] { fetchSources(recorder_); });
    column->addWidget(authorize_);

    auto* permission = new QHBoxLayout;
    permission->setSpacing(8);
    permissionIcon_ = new SymbolView(Symbol::exclamationmarkShield, 14, theme::warningAmber(), state);
    permissionText_ = makeLabel({}, 10, QFont::Normal, theme::muted(), state, 0);
    permissionText_->setObjectName(QStringLiteral("permissionText"));
    settings_ = new FlatButton(QString::fromUtf8(texts::kOpenSettings), theme::font(10, QFont::Medium), theme::accent(), state);
    settings_->setObjectName(QStringLiteral("openSettings"));
    connect(settings_, &FlatButton::clicked, this, [this] { recorder_.openPermissions(); });
    permission->addWidget(permissionIcon_);
    permission->addWidget(permissionText_);
    permission->addStretch(1);
    permission->addWidget(settings_);
    column->addLayout(permission);
    return state;
}

// Puts the controls of all three modes side by side; render() hides those that do not belong to
// the current one. displayChoice_ and regionChoice_ both set the display, but their item texts
// differ, so each has its own menu.
QWidget* SourceCard::makeSourceRow()
{
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("sourceRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    windowChoice_ = makeChoice(QStringLiteral("windowChoice"), row);
    // activated fires for the user's picks and not for setCurrentIndex(), so showChoice() can
    // update a menu without calling back into the recorder.
    connect(windowChoice_, &QComboBox::activated, this,
            [this](int index) { recorder_.setWindowID(windowChoice_->itemData(index).toUInt()); });
    displayChoice_ = makeChoice(QStringLiteral("displayChoice"), row);
    connect(displayChoice_, &QComboBox::activated, this,
            [this](int index) { recorder_.setDisplayID(displayChoice_->itemData(index).toUInt()); });
    regionChoice_ = makeChoice(QStringLiteral("regionChoice"), row);
    connect(regionChoice_, &QComboBox::activated, this,
            [this](int index) { recorder_.setDisplayID(regionChoice_->itemData(index).toUInt()); });
    chooseRegion_ = new QPushButton(QString::fromUtf8(texts::kChooseRegion), row);
    chooseRegion_->setObjectName(QStringLiteral("chooseRegion"));
    chooseRegion_->setFont(theme::font(12));
    chooseRegion_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(chooseRegion_, &QPushButton::clicked, this, [this] { chooseRegion(); });
    noWindows_ = makeLabel(QString::fromUtf8(texts::kNoWindows), 11, QFont::Normal, theme::warningAmber(), row, 0);
    noWindows_->setObjectName(QStringLiteral("noWindows"));
    // setSizePolicy() replaces the whole policy, so the new one must carry the height-for-width
    // flag; without it the layout would not ask the label for a height that suits its width.
    QSizePolicy stretched(QSizePolicy::Expanding, QSizePolicy::Fixed);
    stretched.setHeightForWidth(true);
    noWindows_->setSizePolicy(stretched);

    refresh_ = new QPushButton(row);
    refresh_->setObjectName(QStringLiteral("refresh"));
    QIcon refreshIcon(symbolPixmap(Symbol::arrowClockwise, 14, theme::primaryText(), devicePixelRatioF()));
    // A dimmed picture of its own for the disabled state, which the button takes on with the whole
    // card; otherwise the style would derive one.
    refreshIcon.addPixmap(symbolPixmap(Symbol::arrowClockwise, 14, theme::withOpacity(theme::primaryText(), 0.35),
                                       devicePixelRatioF()),
                          QIcon::Disabled);
    refresh_->setIcon(refreshIcon);
    refresh_->setToolTip(QString::fromUtf8(texts::kRefreshTooltip));
    refresh_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Stays enabled while a listing runs: the recorder ignores a second request.
    connect(refresh_, &QPushButton::clicked, this, [this] { fetchSources(recorder_); });

    layout->addWidget(windowChoice_);
    layout->addWidget(displayChoice_);
    layout->addWidget(regionChoice_);
    layout->addWidget(chooseRegion_);
    layout->addWidget(noWindows_);
    layout->addWidget(refresh_);
    return row;
}

void SourceCard::render(const Recorder& recorder)
{
    // Disabling the card disables its children too. Qt remembers a child disabled on its own
    // account, so authorize_ stays off during a listing even when the card is enabled again.
    setEnabled(recorder.session().canChangeSettings());
    const bool windowMode = recorder.windowMode();
    const bool regionMode = recorder.regionMode();
    scope_->setSelected(windowMode ? 1 : regionMode ? 2 : 0);

    // The middle row depends on the displays alone, not on the scope.
    const bool listed = !recorder.displays().empty();
    emptyState_->setVisible(!listed);
    sourceRow_->setVisible(listed);
    if (!listed) {
        const bool loading = recorder.loading();
        authorize_->setText(texts::authorizeText(loading));
        authorize_->setEnabled(!loading);
        const bool granted = recorder.permissionGranted();
        permissionIcon_->setSymbol(granted ? Symbol::checkmarkShield : Symbol::exclamationmarkShield,
                                   granted ? theme::accent() : theme::warningAmber());
        permissionText_->setText(texts::permissionText(granted, recorder.permissionMissing()));
        // Only a permission has a setting to go to; other causes have none.
        settings_->setVisible(recorder.permissionMissing());
    } else {
        // Displays can be listed while no window is, so window mode shows either the menu or the
        // label in its place.
        const bool anyWindow = !recorder.windows().empty();
        windowChoice_->setVisible(windowMode && anyWindow);
        noWindows_->setVisible(windowMode && !anyWindow);
        displayChoice_->setVisible(!windowMode && !regionMode);
        regionChoice_->setVisible(regionMode);
        chooseRegion_->setVisible(regionMode);
        // Only the menu on show is filled. A hidden one may keep old items, but the render that
        // shows it also refills it.
        if (windowMode && anyWindow)
            showChoice(windowChoice_, names_.windowItems(recorder), recorder.windowID());
        if (!windowMode && !regionMode)
            showChoice(displayChoice_, names_.displayItems(recorder), recorder.displayID());
        if (regionMode)
            showChoice(regionChoice_, names_.regionItems(recorder), recorder.displayID());
    }
    if (regionMode) {
        // A null pointer tells regionNote() that there is no region or no display; it uses both
        // pointers only during the call.
        const auto& region = recorder.region();
        note_->setText(texts::regionNote(region ? &*region : nullptr, recorder.selectedDisplay().get(),
                                         recorder.windowHidesFromCapture()));
    } else {
        note_->setText(texts::sourceNote(windowMode, recorder.windowHidesFromCapture()));
    }
}

void SourceCard::chooseRegion()
{
    // overlay_ is a QPointer and turns null when the overlay is deleted, so a second click is
    // ignored only while one still exists.
    if (overlay_ || recorder_.phase() != Phase::idle)
        return;
    const auto display = recorder_.selectedDisplay();
    QRect initial;
    if (const auto& region = recorder_.region())
        initial = QRect(static_cast<int>(region->x), static_cast<int>(region->y), static_cast<int>(region->width),
                        static_cast<int>(region->height));
    QPixmap background;
    if (const auto picture = recorder_.selectedDisplayPicture())
        background = backgroundOf(*picture);
    const QSize pixels = display ? QSize(display->width, display->height) : QSize();
    // Created without a parent, as a window of its own: the card does not delete it, the overlay
    // does so itself after it is confirmed or cancelled.
    overlay_ = new RegionOverlay(screenOf(display.get()), pixels, initial, background);
    const uint32_t displayID = recorder_.displayID();
    connect(overlay_, &RegionOverlay::chosen, this, [this, displayID](const QRect& pixels) {
        // The display chosen while the overlay was open is the one it was drawn on.
        if (recorder_.displayID() != displayID)
            recorder_.setDisplayID(displayID);
        // The region is passed without a display identifier, so the display must be set back
        // before this call.
        recorder_.chooseRegion(Rect{double(pixels.x()), double(pixels.y()), double(pixels.width()), double(pixels.height())});
    });
    // A recording started meanwhile (a global key) must not record the overlay: it goes as
    // the phase changes, not at the next render.
    connect(&recorder_, &Recorder::changed, overlay_, [this] {
        // The overlay is the connection's context, so the connection ends with it and repeated
        // openings do not pile up handlers on the recorder.
        if (overlay_ && recorder_.phase() != Phase::idle)
            overlay_->cancel();
    });
    overlay_->open();
}

}  // namespace tarvo::ui
