/*
 * Keeps a three-step setup checklist in line with a state that its owner supplies. The constructor
 * builds the widgets once; render() stores a copy of the state, sets the count and the button
 * visibility, and ends in applyTheme(), which reads that copy to pick ticks, numbers and colours.
 * Showing the window or clicking a button does not alter the copy: it calls a callback from
 * actions_, and the steps change when the owner passes a new state to render().
 */
#include "Views/OnboardingWizardView.h"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QTime>
#include <QVBoxLayout>

#include "Views/FennowStrings.h"

namespace fennow {

// Installed and enabled together make one step, so an input method that is installed but not
// enabled, with key events allowed and a phone paired, gives 0 + 1 + 1 = 2. applyTheme() compares
// the result with 3 to turn the counter green.
int onboardingStepsDone(const OnboardingState& state) {
    const bool inputMethodReady = state.inputMethodInstalled && state.inputMethodEnabled;
    return (inputMethodReady ? 1 : 0) + (state.accessibilityTrusted ? 1 : 0) + (state.phonePaired ? 1 : 0);
}

namespace {
// The label is looked up once, here. Qt reads an ampersand in button text as a shortcut marker,
// which is why the translated text goes through withoutMnemonics() first.
QPushButton* makeButton(QWidget* parent, const char* key, const char* name) {
    auto* button = new QPushButton(withoutMnemonics(localized(QString::fromLatin1(key))), parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}
}  // namespace

OnboardingWizardView::OnboardingWizardView(OnboardingActions actions, QWidget* parent)
    : ThemedView(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("onboardingView"));
    setFixedWidth(480);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(22, 22, 22, 22);
    root->setSpacing(16);

    auto* headerRow = new QHBoxLayout;
    header_ = plainLabel(this, QStringLiteral("onboardingHeader"),
                        FennowFont::withWeight(FennowFont::title3(), QFont::DemiBold));
    header_->setText(localized(QStringLiteral("onboarding.header")));
    counterCard_ = new CardFrame(5, this);
    auto* counterLayout = new QHBoxLayout(counterCard_);
    counterLayout->setContentsMargins(8, 3, 8, 3);
    counter_ = plainLabel(counterCard_, QStringLiteral("stepCounter"),
                         FennowFont::withWeight(FennowFont::caption(), QFont::Bold));
    counterLayout->addWidget(counter_);
    headerRow->addWidget(header_, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    headerRow->addWidget(counterCard_, 0, Qt::AlignVCenter);
    root->addLayout(headerRow);

    subtitle_ = plainLabel(this, QStringLiteral("onboardingSubtitle"), FennowFont::caption());
    subtitle_->setText(localized(QStringLiteral("onboarding.subtitle")));
    subtitle_->setWordWrap(true);
    root->addWidget(subtitle_);

    // Made without a parent, so nothing owns it until makeStep() moves it, with the buttons and
    // the message inside, into the card of step 1.
    auto* step1Actions = new QWidget;
    {
        auto* column = new QVBoxLayout(step1Actions);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto* row = new QHBoxLayout;
        column->addLayout(row);
        keyboardSettingsMissing_ =
            plainLabel(step1Actions, QStringLiteral("keyboardSettingsMissing"), FennowFont::caption());
        keyboardSettingsMissing_->setText(localized(QStringLiteral("onboarding.keyboard_settings_missing")));
        keyboardSettingsMissing_->setWordWrap(true);
        column->addWidget(keyboardSettingsMissing_);
        install_ = makeButton(step1Actions, "onboarding.install_im", "installButton");
        enable_ = makeButton(step1Actions, "onboarding.enable_im", "enableButton");
        keyboardSettings_ = makeButton(step1Actions, "onboarding.open_keyboard_settings", "keyboardSettingsButton");
        row->addWidget(install_);
        row->addWidget(enable_);
        row->addWidget(keyboardSettings_);
        row->addStretch(1);
        connect(install_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.installInputMethodBundle); });
        connect(enable_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.enableInstalledInputMethod); });
        connect(keyboardSettings_, &QPushButton::clicked, this,
                [this] { invokeIfSet(actions_.openInputSourcesSettings); });
    }
    auto* step2Actions = new QWidget;
    {
        auto* row = new QHBoxLayout(step2Actions);
        row->setContentsMargins(0, 0, 0, 0);
        grant_ = makeButton(step2Actions, "onboarding.grant_accessibility", "grantButton");
        row->addWidget(grant_);
        row->addStretch(1);
        // Key events need no prompt on this desktop (they work wherever the X server offers XTEST): granting
        // is checking again, and there is no permission page to open.
        connect(grant_, &QPushButton::clicked, this, [this] { checkAgain(); });
    }
    // Slot n - 1 holds step n. applyTheme() relies on this order when it pairs steps_ with its own
    // list of conditions, so a step moved here has to move there too. Step 3 passes nullptr
    // because its card has no buttons.
    steps_[0] = makeStep(1, "onboarding.step1_title", "onboarding.step1_detail", step1Actions);
    steps_[1] = makeStep(2, "onboarding.step2_title", "onboarding.step2_detail", step2Actions);
    steps_[2] = makeStep(3, "onboarding.step3_title", "onboarding.step3_detail", nullptr);
    for (const StepRow& step : steps_) {
        root->addWidget(step.card);
    }

    auto* footer = new QHBoxLayout;
    refresh_ = makeButton(this, "onboarding.refresh", "refreshButton");
    connect(refresh_, &QPushButton::clicked, this, [this] { checkAgain(); });
    checkedAt_ = plainLabel(this, QStringLiteral("checkedAt"), FennowFont::caption());
    checkedAt_->hide();
    footer->addWidget(checkedAt_);
    footer->addStretch(1);
    footer->addWidget(refresh_);
    root->addLayout(footer);

    // Has to stay last: render() and applyTheme() reach the widgets made above through pointer
    // members that have no value before they are assigned.
    render(OnboardingState{});
}

// The returned struct holds plain pointers and owns nothing: the card belongs to this view, and
// the symbol, the texts and the optional buttons belong to the card.
OnboardingWizardView::StepRow OnboardingWizardView::makeStep(int number, const char* titleKey,
                                                             const char* detailKey, QWidget* actions) {
    StepRow step{};
    step.card = new CardFrame(10, this);
    step.card->setObjectName(QStringLiteral("step%1").arg(number));
    auto* row = new QHBoxLayout(step.card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    step.symbol = new SymbolView(22, step.card);
    step.symbol->setObjectName(QStringLiteral("step%1Symbol").arg(number));
    row->addWidget(step.symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    // Titles and details are looked up now and shown as plain text.
    step.title = plainLabel(step.card, QStringLiteral("step%1Title").arg(number), FennowFont::headline());
    step.title->setText(localized(QString::fromLatin1(titleKey)));
    step.detail = plainLabel(step.card, QStringLiteral("step%1Detail").arg(number), FennowFont::caption());
    step.detail->setText(localized(QString::fromLatin1(detailKey)));
    step.detail->setWordWrap(true);
    texts->addWidget(step.title);
    texts->addWidget(step.detail);
    if (actions) {
        actions->setParent(step.card);
        texts->addWidget(actions);
    }
    row->addLayout(texts, 1);
    return step;
}

void OnboardingWizardView::render(const OnboardingState& state) {
    state_ = state;
    // Steps done, not the step the user is on: "3 / 3" with the phone still to pair read as finished.
    counter_->setText(localizedFormat(QStringLiteral("onboarding.steps_done_fmt"), onboardingStepsDone(state)));
    install_->setVisible(!state.inputMethodInstalled);
    // Needs both conditions, since enabling comes after installing. Not installed shows the
    // install button, installed but disabled shows this one, and with both done neither is
    // visible.
    enable_->setVisible(state.inputMethodInstalled && !state.inputMethodEnabled);
    keyboardSettings_->setVisible(state.inputMethodSettingsAvailable);
    keyboardSettingsMissing_->setVisible(!state.inputMethodSettingsAvailable);
    applyTheme();
}

// Takes the step results from state_ and not from a parameter, so it can run again for a change of
// appearance alone, with the last rendered state.
void OnboardingWizardView::applyTheme() {
    const Appearance appearance = beginTheme();
    const QColor ink = MacFennowTheme::ink(appearance);
    const QColor muted = MacFennowTheme::mutedInk(appearance);
    const QColor card = MacFennowTheme::card(appearance);
    const QColor hairline = MacFennowTheme::hairline(appearance);
    const QColor orange = MacFennowTheme::signalOrange(appearance);
    setTextColor(header_, ink);
    setTextColor(subtitle_, muted);
    counterCard_->setColors(card, hairline);
    // The same three conditions as in onboardingStepsDone(), in the order of steps_. A change to
    // what counts as done has to be made in both places, or the ticks and the counter would
    // disagree.
    const bool done[3] = {state_.inputMethodInstalled && state_.inputMethodEnabled, state_.accessibilityTrusted,
                          state_.phonePaired};
    setTextColor(counter_, onboardingStepsDone(state_) == 3 ? FennowAccent::green() : orange);
    for (int i = 0; i < 3; ++i) {
        StepRow& step = steps_[i];
        step.card->setColors(card, hairline);
        setTextColor(step.title, ink);
        setTextColor(step.detail, muted);
        if (done[i]) {
            step.symbol->setSymbol(QStringLiteral("checkmark.circle.fill"), FennowAccent::green());
        } else {
            // The index counts from 0 and the symbols from 1: i = 0 gives "1.circle".
            step.symbol->setSymbol(QStringLiteral("%1.circle").arg(i + 1), orange);
        }
    }
    styleProminentButton(install_, orange);
    styleProminentButton(enable_, orange);
    styleProminentButton(grant_, orange);
    setTextColor(keyboardSettingsMissing_, muted);
    setTextColor(checkedAt_, muted);
    for (auto* button : {keyboardSettings_, refresh_}) {
        styleBorderedButton(button, appearance);
    }
}

void OnboardingWizardView::checkAgain() {
    // The request goes out before the clock is read, so the time shown is not earlier than the
    // request. Seconds are included, so a second click within the same minute still changes the
    // line.
    invokeIfSet(actions_.refreshSystemStatus);
    // The steps show what was found; this line shows that it was looked at just now.
    checkedAt_->setText(localizedFormat(QStringLiteral("onboarding.checked_at_fmt"),
                                        QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    checkedAt_->show();
}

void OnboardingWizardView::showEvent(QShowEvent* event) {
    ThemedView::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored, and do not ask for a new status. A show made by the program does, so the steps are
    // not left as they were when the window was last open.
    if (!event->spontaneous()) {
        invokeIfSet(actions_.refreshSystemStatus);
    }
}

}  // namespace fennow
