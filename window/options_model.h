// The options dialog without its widgets: the page table, the values of the
// General, Auto Logon, Misc and Security pages as plain data, how they are
// loaded from the server settings, the key filters and refills of their
// boxes, and ApplyOptions, which writes every page in one fixed order. The
// Classes, Columns and Non-working days pages plug their own apply steps in
// through OptionsPageHooks. Widgets only copy texts and states in and out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server_state.h"
#include "platform/accounts.h"
#include "store/message_service.h"

namespace vx {

// ----- Texts shown by the dialog ---------------------------------------------

// Starts the message of an Apply that ended on an error; LF LF and the
// error's description follow.
inline constexpr std::string_view kCannotSaveSettingsText = "Error: Cannot Save Settings!";
// The password boxes differ (the triple "s" is the system's own text).
inline constexpr std::string_view kInvalidLogonPasswordText =
    "Invalid Logon Passsword. Please retry.";
// The password is too long to be kept.
inline constexpr std::string_view kLogonPasswordTooLongText =
    "Invalid Logon Passsword. A password must be shorter than 40 characters.";
// Said on the Auto Logon page: the display manager owns automatic logon here.
inline constexpr std::string_view kAutoLogonNoEffectText =
    "Automatic logon has no effect on this system; no password is stored.";

// ----- Pages ----------------------------------------------------------------

// One tab of the dialog.
struct OptionsPage {
  std::string_view caption;
  std::string_view key;
  std::string_view tool_tip;
  std::string_view help_keyword;
  int help_context_id;
};

// The seven tabs in their order (General first, Security last).
const std::vector<OptionsPage>& OptionsPages();
// The tab that Ctrl+Tab selects after tab `index`; the first after the last.
int NextOptionsPage(int index);

// ----- Values of the General, Auto Logon, Misc and Security pages ------------

// The controls' contents; a list without a selected entry is std::nullopt.
// Default-constructed, it holds the controls' initial states.
struct SettingsPageValues {
  // General.
  std::string max_run_jobs;                             // Text1
  std::optional<std::string> max_priority_key = "P22";  // ImageCombo1, "P00".."P46"
  std::optional<std::string> window_mode_key;           // ImageCombo3, "C0" or "C7"
  std::string buffer_height;                            // Buffer(0)
  std::string buffer_width;                             // Buffer(1)
  std::optional<std::string> block_size_key;            // ImageCombo2, "S1024".."S65536"
  std::string segment_kilobytes;                        // FS(1)
  std::string line_size;                                // FS(2)
  bool capture_screen = true;                           // chkCaptureScreen
  std::string capture_delay;                            // txtTimeDelay
  // Auto Logon.
  bool auto_logon = false;      // LogOnC
  std::string logon_user;       // txtU
  std::string logon_password;   // txtP
  std::string logon_confirm;    // txtCP
  std::string logon_domain;     // txtD
  bool start_at_logon = false;  // Check2
  bool start_queue = false;     // StartQC
  // Misc.
  std::string queue_priorities[4];  // JQP(0..3): low, normal, high, immediate
  std::string folders_per_task;     // Misc(0)
  std::string keep_hours;           // Misc(1)
  std::string keep_minutes;         // Misc(2)
  std::string diag_seconds = "5";   // Text2
  // Security.
  std::string admin_group;  // TxTAdm
  std::string users_group;  // TxTUsers
};

// A list entry: its text and its key.
struct OptionsListEntry {
  std::string text;
  std::string key;
};

// The task window modes: "Hide" "C0", "Show Minimized" "C7".
const std::vector<OptionsListEntry>& WindowModeEntries();
// The search block sizes 1024 to 65536, keys "S" followed by the text.
const std::vector<OptionsListEntry>& BlockSizeEntries();

// ----- Where the pages read from and write to --------------------------------

// The settings and the server memory that loading and Apply use; a fake in
// tests, ServerOptionsBackend in the program.
class OptionsBackend {
 public:
  virtual ~OptionsBackend() = default;
  // A text of section ServerSettings, or dflt when absent.
  virtual std::string ReadSetting(std::string_view name, std::string_view dflt) = 0;
  // Writes a text value of section ServerSettings; a settings status, 0 when written.
  virtual int SaveSetting(std::string_view name, std::string_view value) = 0;
  // The engine's running-task limit.
  virtual std::int32_t MaxRunJobs() = 0;
  virtual void SetMaxRunJobs(std::int32_t limit) = 0;
  // The cached group names (deciphered settings or their defaults).
  virtual std::string AdminGroupName() = 0;
  virtual std::string UsersGroupName() = 0;
  // Replaces both cached group names.
  virtual void SetGroupNames(const std::string& admin, const std::string& users) = 0;
  // A name as stored: enciphered, as 80 hex digits.
  virtual std::string Encipher(std::string_view text) = 0;
  // The auto-logon values (flag, user, domain, password).
  virtual void SetAutoLogon(std::uint8_t flag, std::string_view user, std::string_view domain,
                            std::string_view password) = 0;
  // Writes (1) or deletes (other) the autostart entry.
  virtual void SetAutoStart(int flag) = 0;
  // The accounts group names must resolve in.
  virtual const AccountDatabase& Accounts() = 0;
  // Defaults of the logon user and domain boxes.
  virtual std::string CurrentUserName() = 0;
  virtual std::string CurrentDomainName() = 0;
};

// The program's backend: the server state's settings, password key and the
// group names cached in its queue paths, SetAutoLogon, SetAutoStart and the
// system's accounts; the running-task limit through the two functions given;
// passwords enciphered with fillers drawn from the state's random source.
class ServerOptionsBackend final : public OptionsBackend {
 public:
  ServerOptionsBackend(engine::ServerState& state, std::function<std::int32_t()> read_max_run_jobs,
                       std::function<void(std::int32_t)> set_max_run_jobs);
  std::string ReadSetting(std::string_view name, std::string_view dflt) override;
  int SaveSetting(std::string_view name, std::string_view value) override;
  std::int32_t MaxRunJobs() override { return read_max_run_jobs_(); }
  void SetMaxRunJobs(std::int32_t limit) override { set_max_run_jobs_(limit); }
  std::string AdminGroupName() override;
  std::string UsersGroupName() override;
  void SetGroupNames(const std::string& admin, const std::string& users) override;
  std::string Encipher(std::string_view text) override;
  void SetAutoLogon(std::uint8_t flag, std::string_view user, std::string_view domain,
                    std::string_view password) override;
  void SetAutoStart(int flag) override;
  const AccountDatabase& Accounts() override;
  std::string CurrentUserName() override;
  std::string CurrentDomainName() override;

 private:
  engine::ServerState& state_;
  std::function<std::int32_t()> read_max_run_jobs_;
  std::function<void(std::int32_t)> set_max_run_jobs_;
};

// ----- Loading ---------------------------------------------------------------

// The four pages as the opening sequence fills them: every setting with its
// default; a stored value a control cannot show leaves the control in its
// initial state. The password boxes start empty: no password is kept.
SettingsPageValues LoadSettingsPages(OptionsBackend& backend);

// ----- Boxes: key filters, length limits, refills ----------------------------

// The boxes that are refilled when left empty.
enum class RefilledBox {
  kBufferHeight,
  kBufferWidth,
  kSegmentKilobytes,
  kLineSize,
  kCaptureDelay,
  kQueuePriority0,
  kQueuePriority1,
  kQueuePriority2,
  kQueuePriority3,
  kFoldersPerTask,
  kKeepHours,
  kKeepMinutes,
  kAdminGroup,
  kUsersGroup,
};
// How many refilled boxes there are.
inline constexpr int kRefilledBoxCount = static_cast<int>(RefilledBox::kUsersGroup) + 1;

// The text of a refilled box within pages.
std::string* RefilledBoxText(RefilledBox box, SettingsPageValues* pages);
// True for the keys a numeric box lets through: "0" to "9" and Backspace (8).
bool NumericBoxAccepts(char key);
// The box's length limit in characters; 0 for none.
int BoxLengthLimit(RefilledBox box);
// What leaving `left` does: refills the empty boxes of its group (both
// buffers, both file-search boxes, all four queue priorities; Misc and the
// other boxes only themselves).
void RefillOnLeave(RefilledBox left, SettingsPageValues* pages);

// ----- Checks and conversions ------------------------------------------------

// Text2's text for a stored DiagC in milliseconds ("7500" gives "7.5");
// nothing when the stored text is no number.
std::optional<std::string> DiagSecondsText(std::string_view stored_milliseconds);
// DiagC for Text2's text: whole seconds (halves to even) times 1000; raises
// VxError 13 for no number and 6 beyond 32 bits.
std::int32_t DiagMilliseconds(std::string_view shown_seconds);
// Why the two password boxes cannot be applied; nothing when they can.
std::optional<std::string> LogonPasswordRefusal(std::string_view password,
                                                std::string_view confirmation);
// Why a group name is refused: one that resolves to no group of the local
// system (as the queue folders' rights map it), or one too long to be
// stored; nothing when it is accepted.
std::optional<std::string> GroupNameRefusal(std::string_view name, const AccountDatabase& accounts);

// ----- Apply -----------------------------------------------------------------

// The apply steps of the pages kept elsewhere, run in this order after the
// settings pages; each raises (VxError or another std::exception) to end
// Apply. An empty function is skipped.
struct OptionsPageHooks {
  std::function<void()> non_working_days;  // rewrites NonWork.dat
  std::function<void()> classes;           // stores the shown class, copies back, saves
  std::function<void()> columns;           // marks, Show-<key>, rebuild and refresh
};

// Writes every page in the dialog's order. A password refusal shows its
// message, skips the password and the auto-logon values, makes the result
// false and goes on; any error ends Apply at once with kCannotSaveSettingsText,
// LF LF and the description, what was written before staying written. True
// when everything was written and the passwords were accepted.
bool ApplyOptions(const SettingsPageValues& pages, const OptionsPageHooks& hooks,
                  OptionsBackend& backend, MessageService& messages);

}  // namespace vx
