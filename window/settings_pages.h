// The General, Auto Logon, Misc and Security pages of the options dialog:
// their controls, bound to the SettingsPageValues that the options model
// loads and applies. The pages hold the values in their controls only; the
// dialog reads them back with Values() when Apply runs.
#pragma once

#include <QObject>
#include <array>

#include "window/options_model.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace vx::window {

class CpuPriorityCombo;
class LeaveChecks;
class UpDownEdit;

class SettingsPages final : public QObject {
  Q_OBJECT

 public:
  // Builds the four pages as children of parent; their boxes' refills run
  // through checks.
  SettingsPages(LeaveChecks& checks, QWidget* parent);

  // The pages, to be put behind the dialog's tabs.
  QWidget* general_page() const { return general_; }
  QWidget* auto_logon_page() const { return auto_logon_; }
  QWidget* misc_page() const { return misc_; }
  QWidget* security_page() const { return security_; }

  // Shows values in every control and enables the fields the two check
  // boxes govern, as their clicks do.
  void Show(const SettingsPageValues& values);
  // What the controls hold.
  SettingsPageValues Values() const;

  // ---- Controls (for tests) ----
  QLineEdit* box(RefilledBox which) const;
  UpDownEdit* run_limit() const { return run_limit_; }
  UpDownEdit* diag_seconds() const { return diag_seconds_; }
  UpDownEdit* capture_delay() const { return capture_delay_; }
  CpuPriorityCombo* max_priority() const { return max_priority_; }
  QComboBox* window_mode() const { return window_mode_; }
  QComboBox* block_size() const { return block_size_; }
  QCheckBox* capture_screen() const { return capture_screen_; }
  QCheckBox* auto_logon() const { return auto_logon_check_; }
  QCheckBox* start_at_logon() const { return start_at_logon_; }
  QCheckBox* start_queue() const { return start_queue_; }
  QLineEdit* logon_user() const { return logon_user_; }
  QLineEdit* logon_password() const { return logon_password_; }
  QLineEdit* logon_confirm() const { return logon_confirm_; }
  QLineEdit* logon_domain() const { return logon_domain_; }
  QGroupBox* logon_frame() const { return logon_frame_; }

 private:
  // Each builds its page's controls as children of parent.
  void BuildGeneral(QWidget* parent);
  void BuildAutoLogon(QWidget* parent);
  void BuildMisc(QWidget* parent);
  void BuildSecurity(QWidget* parent);
  // A numeric or refilled box: its key filter, length limit and refill.
  QLineEdit* AddBox(RefilledBox which, QLineEdit* box, bool digits);
  // Refills the empty boxes that leaving `left` refills.
  void Refill(RefilledBox left);
  // The capture delay follows its check box; the logon fields follow theirs.
  void CaptureScreenClicked();
  void AutoLogonClicked();

  LeaveChecks& checks_;
  QWidget* general_ = nullptr;
  QWidget* auto_logon_ = nullptr;
  QWidget* misc_ = nullptr;
  QWidget* security_ = nullptr;
  std::array<QLineEdit*, kRefilledBoxCount> boxes_{};  // by RefilledBox
  UpDownEdit* run_limit_ = nullptr;
  UpDownEdit* diag_seconds_ = nullptr;
  UpDownEdit* capture_delay_ = nullptr;
  QLabel* capture_delay_label_ = nullptr;
  CpuPriorityCombo* max_priority_ = nullptr;
  QComboBox* window_mode_ = nullptr;
  QComboBox* block_size_ = nullptr;
  QCheckBox* capture_screen_ = nullptr;
  QCheckBox* auto_logon_check_ = nullptr;
  QCheckBox* start_at_logon_ = nullptr;
  QCheckBox* start_queue_ = nullptr;
  QLineEdit* logon_user_ = nullptr;
  QLineEdit* logon_password_ = nullptr;
  QLineEdit* logon_confirm_ = nullptr;
  QLineEdit* logon_domain_ = nullptr;
  QGroupBox* logon_frame_ = nullptr;
};

}  // namespace vx::window
