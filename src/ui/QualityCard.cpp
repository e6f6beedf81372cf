/*
 * Builds the settings cards for picture quality and for sound as views of the Recorder: a user's
 * choice calls one of its setters, and render() writes the resulting state back into the widgets.
 * The audio card also has work tied to its visibility: showEvent() starts the application refresh
 * and the level watching, and hideEvent() stops both. Its drop-downs are compared with the wanted
 * rows first and refilled only on a difference, because the same unchanged lists come by again and
 * again. An empty string as a row's data stands for the default input or for all sound.
 */
#include "ui/QualityCard.h"

#include "session/Recorder.h"
#include "ui/Controls.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QComboBox>
#include <functional>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvo::ui {

namespace {
// Across a tile and down it. With the applications' list and the microphone's inputs both
// showing, the audio card under the tiles is at its tallest, and the right column still fits
// the window's minimum height: these two, and the audio card's row spacing, make the room.
constexpr int kTilePadding = 11;
constexpr int kTileVerticalPadding = 8;
constexpr int kAudioRowSpacing = 9;
constexpr int kTileRadius = 9;
constexpr int kMarkSize = 15;

// The length is passed along because a string_view need not end in a zero byte.
QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Applications start and quit while the card shows: it lists them again this often, and when
// the list opens.
constexpr int kApplicationRefreshMs = 2000;

// A drop-down that asks for fresh items just before it opens.
class RefreshingComboBox : public QComboBox {
public:
    RefreshingComboBox(std::function<void()> refresh, QWidget* parent) : QComboBox(parent), refresh_(std::move(refresh)) {}
    // The refresh has to come first: rows that change during the call are then in place before the
    // base class lays out the popup.
    void showPopup() override
    {
        refresh_();
        QComboBox::showPopup();
    }

private:
    // Called without a check, so it must hold a function; an empty one would throw when the list
    // opens.
    std::function<void()> refresh_;
};
}  // namespace

PresetTile::PresetTile(Quality quality, QWidget* parent)
    : QAbstractButton(parent)
    , quality_(quality)
    , mark_(new SymbolView(Symbol::circle, kMarkSize, theme::muted(), this))
{
    // The button only stores this text and paintEvent() does not draw it; the title label made
    // from text() below is what shows.
    setText(qstring(quality.title()));
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the tile, while a mouse click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kTilePadding, kTileVerticalPadding, kTilePadding, kTileVerticalPadding);
    row->setSpacing(10);
    mark_->setDimsWhenDisabled(true);
    row->addWidget(mark_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* title = makeLabel(text(), 12, QFont::DemiBold, theme::primaryText(), this);
    title->setDimsWhenDisabled(true);
    titleRow->addWidget(title, 0, Qt::AlignVCenter);
    if (const auto badge = quality.badge())
        titleRow->addWidget(new Badge(qstring(*badge), theme::accent(), this), 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    // Wraps onto as many lines as it needs, never cut off.
    auto* subtitle = makeLabel(qstring(quality.subtitle()), 9, QFont::Normal, theme::muted(), this, 0);
    subtitle->setDimsWhenDisabled(true);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
}

// The mark is a child widget and gets its new symbol here; the frame and fill are this tile's own
// painting and need the update().
void PresetTile::setSelected(bool selected)
{
    if (!assign(selected_, selected))
        return;
    mark_->setSymbol(selected ? Symbol::largecircleFillCircle : Symbol::circle, selected ? theme::accent() : theme::muted());
    update();
}

void PresetTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity reaches only what this painter draws. The mark and the labels paint themselves,
    // which is why the constructor has them dim on their own.
    if (!isEnabled())
        painter.setOpacity(0.5);
    // A pen 1 wide straddles its line, so the frame is drawn half a unit inside. On a tile 200
    // wide it runs from 0.5 to 199.5 and the stroke fills 0 to 1 and 199 to 200, with nothing cut
    // off.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(selected_ ? theme::withOpacity(theme::accent(), 0.4) : theme::white(0.06), 1));
    painter.setBrush(selected_ ? theme::withOpacity(theme::accent(), 0.055) : theme::white(0.02));
    painter.drawRoundedRect(frame, kTileRadius, kTileRadius);
    drawFocusRing(painter, *this, kTileRadius);
}

QualityCard::QualityCard(Recorder& recorder, QWidget* parent)
    : Card(14, Qt::AlignLeft, parent)
    , recorder_(recorder)
    , frameRate_(new SegmentedControl({QStringLiteral("30 FPS"), QStringLiteral("60 FPS")}, this))
{
    setObjectName(QStringLiteral("qualityCard"));
    addRow(cardHeading(QStringLiteral("02"), QStringLiteral("画质与帧率"), this));
    // Each handler keeps its own copy of the preset, since the loop variable is gone by the time a
    // click arrives. The object name carries the preset's numeric value, so renumbering the cases
    // renames the tiles.
    for (const Quality::Case preset : Quality::allCases) {
        auto* tile = new PresetTile(preset, this);
        tile->setObjectName(QStringLiteral("preset-%1").arg(static_cast<int>(preset)));
        // Pressing the chosen tile again sets the same preset again.
        connect(tile, &PresetTile::clicked, this, [this, preset] { recorder_.setQuality(preset); });
        // The card owns the tiles as their parent; the vector only lists them for render().
        tiles_.push_back(tile);
        addRow(tile);
    }

    frameRate_->setObjectName(QStringLiteral("frameRate"));
    frameRate_->setFixedWidth(kFrameRateWidth);
    // The reverse of the mapping in render(): segment 0 is 30 and any other is 60. A further rate
    // needs both places changed.
    connect(frameRate_, &SegmentedControl::activated, this, [this](int index) { recorder_.setFps(index == 0 ? 30 : 60); });
    auto* rateRow = new QWidget(this);
    auto* row = new QHBoxLayout(rateRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(makeLabel(QStringLiteral("帧率"), 11, QFont::Normal, theme::muted(), rateRow));
    row->addStretch(1);
    row->addWidget(frameRate_);
    addRow(rateRow);
}

// The mark moves here and not in the click handler, so a tile shows as chosen only once the
// Recorder reports its preset.
void QualityCard::render(const Recorder& recorder)
{
    setEnabled(recorder.session().canChangeSettings());
    for (PresetTile* tile : tiles_)
        tile->setSelected(tile->quality() == recorder.quality());
    // Another rate than the two offered shows neither segment.
    frameRate_->setSelected(recorder.fps() == 30 ? 0 : recorder.fps() == 60 ? 1 : -1);
}

// The refresh callback captures the Recorder itself through the reference parameter, not something
// local to the constructor, so it stays usable after construction. The Recorder must outlive the
// card.
AudioCard::AudioCard(Recorder& recorder, QWidget* parent)
    : Card(kAudioRowSpacing, Qt::AlignLeft, parent)
    , recorder_(recorder)
    , sound_(new SwitchRow(Symbol::speakerWave2, QStringLiteral("录制电脑声音"), this))
    , application_(new RefreshingComboBox([&recorder] { recorder.soundApplicationList().load(); }, this))
    , applicationRefresh_(new QTimer(this))
    , microphone_(new SwitchRow(Symbol::waveformPath, QStringLiteral("录制麦克风"), this))
    , input_(new QComboBox(this))
    , explanation_(makeLabel({}, 10, QFont::Normal, theme::muted(), this, 0))
{
    setObjectName(QStringLiteral("audioCard"));
    sound_->setObjectName(QStringLiteral("systemSound"));
    sound_->setFont(theme::font(12, QFont::Medium));
    connect(sound_, &SwitchRow::clicked, this, [this] { recorder_.setSystemSound(!sound_->isOn()); });
    application_->setObjectName(QStringLiteral("soundApplication"));
    // The width hint comes from the minimum length of 8 characters instead of the longest row, so
    // a long application name does not widen the card.
    application_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    application_->setMinimumContentsLength(8);
    application_->setFont(theme::font(12));
    // activated is sent for a user's choice and not for setCurrentIndex(), so showApplications()
    // can move the selection without setting it again. The first row's empty data becomes an empty
    // list, a row named "Player" a list holding just that name.
    connect(application_, &QComboBox::activated, this, [this](int index) {
        const QString name = application_->itemData(index).toString();
        recorder_.setSoundApplications(name.isEmpty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{name.toStdString()});
    });
    connect(&recorder_.soundApplicationList(), &SoundApplicationList::changed, this,
            [this] { showApplications(recorder_); });
    applicationRefresh_->setInterval(kApplicationRefreshMs);
    connect(applicationRefresh_, &QTimer::timeout, this, [this] { recorder_.soundApplicationList().load(); });
    microphone_->setObjectName(QStringLiteral("microphone"));
    microphone_->setFont(theme::font(12, QFont::Medium));
    connect(microphone_, &SwitchRow::clicked, this, [this] {
        // Worked out before the setter runs: a render() in between would change what isOn()
        // returns.
        const bool on = !microphone_->isOn();
        recorder_.setMicrophone(on);
        if (on)
            recorder_.loadInputs();  // a device plugged in since the card showed
    });
    input_->setObjectName(QStringLiteral("microphoneInput"));
    input_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    input_->setMinimumContentsLength(8);
    input_->setFont(theme::font(12));
    connect(input_, &QComboBox::activated, this,
            [this](int index) { recorder_.setMicrophoneDevice(input_->itemData(index).toString().toStdString()); });
    explanation_->setObjectName(QStringLiteral("audioExplanation"));
    const SoundMeters& meters = recorder_.soundMeters();
    // Levels go straight to the two rows without a render(). The meters are the sender, so the
    // connection ends with them and the captured reference is not used after that.
    connect(&meters, &SoundMeters::levelsChanged, this, [this, &meters] {
        sound_->setLevel(meters.system());
        microphone_->setLevel(meters.microphone());
    });

    addRow(cardHeading(QStringLiteral("03"), QStringLiteral("声音"), this));
    // A widget of its own for the pair gives it a spacing of 4 where the card's rows have 9. While
    // the drop-down is hidden, the layout reserves no room for it.
    auto* soundRows = new QWidget(this);
    auto* soundLayout = new QVBoxLayout(soundRows);
    soundLayout->setContentsMargins(0, 0, 0, 0);
    soundLayout->setSpacing(4);
    soundLayout->addWidget(sound_);
    soundLayout->addWidget(application_);
    addRow(soundRows);
    // The input belongs to its switch: closer to it than the card's rows are to each other,
    // which also keeps the window's minimum height.
    auto* microphoneRows = new QWidget(this);
    auto* rows = new QVBoxLayout(microphoneRows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    rows->addWidget(microphone_);
    rows->addWidget(input_);
    addRow(microphoneRows);
    addRow(explanation_);
}

// The timer first fires a full interval after start(), so the lists are loaded here at once. This
// runs at every showing, which also picks up devices plugged in while the card was hidden.
void AudioCard::showEvent(QShowEvent* event)
{
    Card::showEvent(event);
    recorder_.loadInputs();
    recorder_.soundApplicationList().load();
    applicationRefresh_->start();
    recorder_.watchLevels(true);
}

void AudioCard::hideEvent(QHideEvent* event)
{
    Card::hideEvent(event);
    applicationRefresh_->stop();
    recorder_.watchLevels(false);
}

// Builds the wanted rows as pairs of shown text and device name, refills the drop-down if they
// differ from its own, then selects by name. With inputs A and B listed and C chosen but gone, the
// rows are default, A, B, C and the index is 3.
void AudioCard::showInputs(const Recorder& recorder)
{
    // The default input first; a chosen input that is gone stays shown by its name, so the
    // start can say that it is missing.
    std::vector<std::pair<QString, QString>> items{{QString::fromUtf8(tarvo::texts::kDefaultInput), QString()}};
    // No chosen device means the default input, which has its row already.
    bool chosenListed = recorder.microphoneDevice().empty();
    for (const auto& input : recorder.inputs()) {
        items.emplace_back(QString::fromStdString(input.description.empty() ? input.name : input.description),
                           QString::fromStdString(input.name));
        chosenListed = chosenListed || input.name == recorder.microphoneDevice();
    }
    if (!chosenListed)
        items.emplace_back(QString::fromStdString(recorder.microphoneDevice()),
                           QString::fromStdString(recorder.microphoneDevice()));
    // The counts are compared first, which keeps the index into items within range. Leaving equal
    // rows alone also spares a list the user has open.
    bool same = input_->count() == static_cast<int>(items.size());
    for (int i = 0; same && i < input_->count(); ++i)
        same = input_->itemText(i) == items[static_cast<std::size_t>(i)].first
            && input_->itemData(i).toString() == items[static_cast<std::size_t>(i)].second;
    if (!same) {
        // clear() and addItem() move the current index; blocked, these passing values reach no
        // listener. The block ends with this scope, before the final index is set.
        const QSignalBlocker quiet(input_);
        input_->clear();
        for (const auto& [text, name] : items)
            input_->addItem(text, name);
    }
    // findData() gives -1 when nothing matches, which would leave the box blank; the lower bound
    // of 0 falls back to the default input.
    input_->setCurrentIndex(std::max(0, input_->findData(QString::fromStdString(recorder.microphoneDevice()))));
}

void AudioCard::showApplications(const Recorder& recorder)
{
    // Everything first; a chosen application that stopped playing stays shown by its name: its
    // sound is recorded once it plays again.
    const QString chosen = recorder.soundApplications().empty() ? QString()
                                                                : QString::fromStdString(recorder.soundApplications().front());
    // Entries with the same name become one row, since the choice is stored by name and could not
    // tell them apart.
    QStringList names;
    for (const auto& application : recorder.soundApplicationList().applications()) {
        const QString name = QString::fromStdString(application.name);
        if (!names.contains(name))
            names.push_back(name);
    }
    // Case is ignored here and in the selection below, and the two must agree: a chosen "player"
    // adds no second row beside a listed "Player" and selects that one.
    if (!chosen.isEmpty() && !names.contains(chosen, Qt::CaseInsensitive))
        names.push_back(chosen);
    // One more than the names, for the row that stands for all sound; row i therefore belongs to
    // names[i - 1]. An empty box has 0 rows and never matches, so the first call always fills it.
    bool same = application_->count() == names.size() + 1;
    for (int i = 1; same && i < application_->count(); ++i)
        same = application_->itemData(i).toString() == names[i - 1];
    if (!same) {
        const QSignalBlocker quiet(application_);
        application_->clear();
        application_->addItem(QString::fromUtf8(texts::kAllSound), QString());
        for (const QString& name : names)
            application_->addItem(name, name);
    }
    // Stays at 0, all sound, when nothing is chosen.
    int index = 0;
    for (int i = 1; i < application_->count() && !chosen.isEmpty(); ++i)
        if (application_->itemData(i).toString().compare(chosen, Qt::CaseInsensitive) == 0)
            index = i;
    application_->setCurrentIndex(index);
}

void AudioCard::render(const Recorder& recorder)
{
    // Disabling the card covers all its children: the setEnabled() calls below cannot make a
    // drop-down usable while the card itself is off.
    setEnabled(recorder.session().canChangeSettings());
    sound_->setOn(recorder.systemSound());
    microphone_->setOn(recorder.microphone());
    showInputs(recorder);
    // Has to run before the visibility is decided, which counts the rows it leaves: 1 means that
    // only the all-sound row is there.
    showApplications(recorder);
    // Shown once there is something to choose: an application playing sound, or one chosen.
    application_->setVisible(application_->count() > 1);
    application_->setEnabled(recorder.systemSound());
    input_->setEnabled(recorder.microphone());
    explanation_->setText(
        texts::audioExplanation(recorder.systemSound(), recorder.microphone(), recorder.quality().keepsSourcesApart(),
                                !recorder.soundApplications().empty()));
}

}  // namespace tarvo::ui
