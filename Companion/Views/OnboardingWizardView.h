#pragma once
// The setup window: the three things the program needs (the input method installed and enabled, permission
// to post key events, and a paired phone), which are done, a button for each missing piece, and the progress as
// "<done> of 3 done". Only buttons that can work on this desktop are offered: there is no permission page
// to open for key events, and the input method settings button says what it needs when its program is missing.

#include <QLabel>
#include <QPushButton>

#include "Views/FennowViewState.h"
#include "Views/FennowWidgets.h"
#include "Views/ThemedView.h"

namespace fennow {

/// How many of the three steps are done: the input method installed and enabled, key events allowed, a phone
/// paired.
int onboardingStepsDone(const OnboardingState& state);

class OnboardingWizardView : public ThemedView {
    Q_OBJECT
public:
    explicit OnboardingWizardView(OnboardingActions actions, QWidget* parent = nullptr);
    void render(const OnboardingState& state);

protected:
    void applyTheme() override;
    void showEvent(QShowEvent* event) override;

private:
    struct StepRow {
        CardFrame* card;
        SymbolView* symbol;
        QLabel* title;
        QLabel* detail;
    };
    StepRow makeStep(int number, const char* titleKey, const char* detailKey, QWidget* actions);
    /// "Check Again" and "Refresh": the status is read again and the footer says when.
    void checkAgain();

    OnboardingActions actions_;
    OnboardingState state_;
    QLabel* header_;
    CardFrame* counterCard_;
    QLabel* counter_;
    QLabel* subtitle_;
    StepRow steps_[3];
    QPushButton* install_;
    QPushButton* enable_;
    QPushButton* keyboardSettings_;
    QPushButton* grant_;
    QLabel* keyboardSettingsMissing_;
    QPushButton* refresh_;
    QLabel* checkedAt_;
};

}  // namespace fennow
