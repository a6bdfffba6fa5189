/*
 * Moves the option pages' values between the settings store and the page structure, and holds the
 * rules for their boxes. LoadSettingsPages fills a SettingsPageValues through an OptionsBackend;
 * ApplyOptions writes one back group by group, then runs the hooks of the pages that have their
 * own models. Errors inside a group are thrown and end up in ApplyOptions, which shows them and
 * gives false. ServerOptionsBackend is the backend that works on the server's state, so the load
 * and apply code itself touches neither the settings object nor the system.
 */
#include "window/options_model.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "engine/queue_folders.h"
#include "engine/server_start.h"
#include "store/cipher_key.h"
#include "store/settings.h"
#include "store/text_cipher.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"
#include "window/cpu_priority_list.h"

namespace vx {
namespace {

// The number and text of using a list that has no selected entry.
constexpr int kErrNoSelection = 91;
constexpr std::string_view kNoSelectionText = "Object variable or With block variable not set";

// The longest name or password a stored cipher block can hold.
constexpr std::size_t kLongestStoredText = kMaxPasswordLength;

// The order is the tab order: the dialog looks pages up by tab index, and NextOptionsPage wraps at
// the size of this list.
const std::vector<OptionsPage> kPages = {
    {"General", "General", "General Options", "Velmora Server General Options", 1002},
    {"Columns", "Columns", "Columns", "Velmora Server Column Options", 1003},
    {"Non-working days", "Holidays", "Non-working days", "Velmora Server Non-Working Days", 1004},
    {"Auto Logon", "Logon", "Auto Logon", "Server Auto Logon", 1005},
    {"Misc", "Timers", "Misc", "Velmora Server Miscellaneous Options", 1006},
    {"Classes", "Classes", "Classes", "Task Queue Classes", 1007},
    {"Security", "Security", "Security Settings", "Velmora Server Security Options", 1008},
};

bool HasKey(const std::vector<OptionsListEntry>& entries, std::string_view key) {
  for (const OptionsListEntry& entry : entries) {
    if (entry.key == key) return true;
  }
  return false;
}

// A check box's state for a stored text; nothing for a text that is not 0 or 1.
std::optional<bool> CheckState(std::string_view stored) {
  // The stored text is compared as a number, not letter by letter. A number such as 2 falls
  // through both tests and gives nothing, just like text that is no number.
  std::optional<double> number = ParseNumber(stored);
  if (number && *number == 0) return false;
  if (number && *number == 1) return true;
  return std::nullopt;
}

// When the stored text is neither 0 nor 1, *box keeps the value it came with; dflt is only what
// ReadSetting is given as its default and does not step in for a bad text.
void LoadCheck(OptionsBackend& backend, std::string_view name, std::string_view dflt, bool* box) {
  if (std::optional<bool> state = CheckState(backend.ReadSetting(name, dflt))) *box = *state;
}

// The selected list entry's key, or the error of using a list without one.
const std::string& Selected(const std::optional<std::string>& key, std::string_view list) {
  // Throwing here stops Apply before the setting is written, so a list without a selection cannot
  // replace the stored value. The list's name goes into the error as its source. The reference
  // returned points into the caller's optional.
  if (!key) throw VxError(kErrNoSelection, std::string(list), std::string(kNoSelectionText));
  return *key;
}

// Writes one setting; a failed write ends Apply like any other error.
void Save(OptionsBackend& backend, std::string_view name, std::string_view value) {
  int status = backend.SaveSetting(name, value);
  if (status != kStatusOk) {
    throw VxError(kErrPathFileAccess, "SaveServerSetting",
                  "The setting " + std::string(name) + " cannot be written: " + StatusText(status));
  }
}

// Writes the same two texts that CheckState accepts, so a saved box loads back as it was.
std::string_view Flag(bool ticked) { return ticked ? "1" : "0"; }

void ApplyGeneralLimits(const SettingsPageValues& pages, OptionsBackend& backend) {
  Save(backend, "KqP", Selected(pages.max_priority_key, "ImageCombo1"));
  // The list key carries a letter that the stored value does not: "S2048" is saved as "2048", and
  // LoadSettingsPages puts the "S" back. The priority key above is stored whole.
  Save(backend, "SBS", Selected(pages.block_size_key, "ImageCombo2").substr(1));
  Save(backend, "Max Run Jobs", pages.max_run_jobs);
  std::int32_t limit = ToInt32(pages.max_run_jobs);
  // The setter is called only when the number differs from the one in force, so applying unchanged
  // pages does not set the limit again.
  if (limit != backend.MaxRunJobs()) backend.SetMaxRunJobs(limit);
  Save(backend, "BufH", pages.buffer_height);
  Save(backend, "BufW", pages.buffer_width);
}

// The array index decides the setting, and LoadSettingsPages reads the same four names into the
// same positions. Changing the order in one place alone would swap priorities between queues.
void ApplyQueuePriorities(const SettingsPageValues& pages, OptionsBackend& backend) {
  Save(backend, "JQPL", pages.queue_priorities[0]);
  Save(backend, "JQPN", pages.queue_priorities[1]);
  Save(backend, "JQPH", pages.queue_priorities[2]);
  Save(backend, "JQPIE", pages.queue_priorities[3]);
}

void ApplyFileSearch(const SettingsPageValues& pages, OptionsBackend& backend) {
  Save(backend, "MSFS", pages.segment_kilobytes);
  Save(backend, "MLS", pages.line_size);
  // "C7" is stored as "7"; the "C" belongs to the list key and is added again on loading.
  Save(backend, "ConsMode", Selected(pages.window_mode_key, "ImageCombo3").substr(1));
}

void ApplyGroups(const SettingsPageValues& pages, OptionsBackend& backend) {
  // Both names are checked before either changes: a typo must not reach the
  // cached names that folders created from now on get their rights from.
  for (const std::string* name : {&pages.admin_group, &pages.users_group}) {
    if (std::optional<std::string> refusal = GroupNameRefusal(*name, backend.Accounts())) {
      throw VxError(kErrInvalidPropertyValue, "ApplyOptions", *refusal);
    }
  }
  // The names in use change first, as plain text; the settings below get the enciphered form. A
  // refusal above throws before this point, so neither is touched then.
  backend.SetGroupNames(pages.admin_group, pages.users_group);
  Save(backend, "ServAdm", backend.Encipher(pages.admin_group));
  Save(backend, "ServUsers", backend.Encipher(pages.users_group));
}

// The password itself is never stored: automatic logon cannot use it here.
// Gives false when the password boxes were refused.
bool ApplyAutoLogon(const SettingsPageValues& pages, OptionsBackend& backend,
                    MessageService& messages) {
  Save(backend, "ALOUser", pages.logon_user);
  Save(backend, "ALODomain", pages.logon_domain);
  std::optional<std::string> refusal =
      LogonPasswordRefusal(pages.logon_password, pages.logon_confirm);
  // A refusal is shown but does not end the function: the remaining flags are still saved, and the
  // false result reaches the caller at the end.
  if (refusal) {
    messages.Show(*refusal, MessageButtons::kOk, MessageIcon::kExclamation, MessageAnswer::kOk);
  }
  Save(backend, "LogonEn", Flag(pages.auto_logon));
  // Three cases: unticked switches automatic logon off and passes blanks for the account, ticked
  // with accepted passwords switches it on, and ticked with a refusal makes no call, leaving the
  // previous logon state as it is.
  if (!pages.auto_logon) {
    backend.SetAutoLogon(0, " ", " ", " ");
  } else if (!refusal) {
    backend.SetAutoLogon(1, pages.logon_user, pages.logon_domain, "");
  }
  backend.SetAutoStart(pages.start_at_logon ? 1 : 0);
  Save(backend, "StartServ", Flag(pages.start_at_logon));
  Save(backend, "StartQ", Flag(pages.start_queue));
  return !refusal;
}

void ApplyMisc(const SettingsPageValues& pages, OptionsBackend& backend) {
  Save(backend, "CLF", pages.folders_per_task);
  Save(backend, "TIQH", pages.keep_hours);
  Save(backend, "TIQM", pages.keep_minutes);
  // The box shows seconds but the setting holds milliseconds, so "5" is saved as "5000". A number
  // too large for that conversion throws and ends Apply.
  Save(backend, "DiagC", std::to_string(DiagMilliseconds(pages.diag_seconds)));
}

void ApplyCapture(const SettingsPageValues& pages, OptionsBackend& backend) {
  Save(backend, "CSEnabled", Flag(pages.capture_screen));
  Save(backend, "CSTimeDelay", pages.capture_delay);
}

// Calling an empty std::function throws std::bad_function_call, which ApplyOptions would report as
// a failed save; a hook that is not set is skipped instead.
void RunHook(const std::function<void()>& hook) {
  if (hook) hook();
}

// These texts go into a box left empty and are separate from the defaults LoadSettingsPages passes
// to ReadSetting. Folders per task, for instance, refills to "1" here but is read with the default
// "10".
std::string_view RefillText(RefilledBox box) {
  switch (box) {
    case RefilledBox::kBufferHeight:
      return "800";
    case RefilledBox::kBufferWidth:
      return "600";
    case RefilledBox::kSegmentKilobytes:
      return "1000";
    case RefilledBox::kLineSize:
      return "256";
    case RefilledBox::kCaptureDelay:
      return "200";
    case RefilledBox::kFoldersPerTask:
      return "1";
    case RefilledBox::kAdminGroup:
      return "Administrators";
    case RefilledBox::kUsersGroup:
      return "Everyone";
    default:
      return "0";  // the queue priorities, hours and minutes
  }
}

// The boxes that leaving `box` refills.
std::vector<RefilledBox> RefillGroup(RefilledBox box) {
  // Boxes that belong together are refilled together: leaving one queue priority also fills the
  // other three if they are empty. A box without a group stands for itself.
  switch (box) {
    case RefilledBox::kBufferHeight:
    case RefilledBox::kBufferWidth:
      return {RefilledBox::kBufferHeight, RefilledBox::kBufferWidth};
    case RefilledBox::kSegmentKilobytes:
    case RefilledBox::kLineSize:
      return {RefilledBox::kSegmentKilobytes, RefilledBox::kLineSize};
    case RefilledBox::kQueuePriority0:
    case RefilledBox::kQueuePriority1:
    case RefilledBox::kQueuePriority2:
    case RefilledBox::kQueuePriority3:
      return {RefilledBox::kQueuePriority0, RefilledBox::kQueuePriority1,
              RefilledBox::kQueuePriority2, RefilledBox::kQueuePriority3};
    default:
      return {box};
  }
}

}  // namespace

const std::vector<OptionsPage>& OptionsPages() { return kPages; }

// With seven pages, index 6 gives 7 % 7 = 0, so the last page is followed by the first.
int NextOptionsPage(int index) { return (index + 1) % static_cast<int>(kPages.size()); }

const std::vector<OptionsListEntry>& WindowModeEntries() {
  // The number after the "C" is what the ConsMode setting holds. The list is built on the first
  // call and shared from then on, so the reference stays valid.
  static const std::vector<OptionsListEntry> entries = {{"Hide", "C0"}, {"Show Minimized", "C7"}};
  return entries;
}

const std::vector<OptionsListEntry>& BlockSizeEntries() {
  static const std::vector<OptionsListEntry> entries = [] {
    std::vector<OptionsListEntry> list;
    // Shifting 1 by 10 to 16 gives seven sizes, 1024, 2048 and so on up to 65536, with keys
    // "S1024" to "S65536".
    for (int power = 10; power <= 16; ++power) {
      std::string text = std::to_string(1 << power);
      list.push_back({text, "S" + text});
    }
    return list;
  }();
  return entries;
}

// Gathers the values for the settings pages in one pass. A stored value that matches no list entry
// is not copied, so the key keeps the state a new SettingsPageValues has; if that is no selection,
// Selected makes Apply fail until the operator picks an entry.
SettingsPageValues LoadSettingsPages(OptionsBackend& backend) {
  SettingsPageValues pages;
  // General: limits and the task window.
  std::string priority = backend.ReadSetting("KqP", "P22");
  if (window::IsPriorityKeyWithoutRealtime(priority)) pages.max_priority_key = priority;
  std::string mode = "C" + backend.ReadSetting("ConsMode", "7");
  if (HasKey(WindowModeEntries(), mode)) pages.window_mode_key = mode;
  // Taken from the limit in force, not from the stored "Max Run Jobs" text, so the page shows what
  // the server is using.
  pages.max_run_jobs = std::to_string(backend.MaxRunJobs());
  pages.buffer_height = backend.ReadSetting("BufH", "800");
  pages.buffer_width = backend.ReadSetting("BufW", "600");
  // Misc: queue priorities.
  pages.queue_priorities[0] = backend.ReadSetting("JQPL", "100");
  pages.queue_priorities[1] = backend.ReadSetting("JQPN", "200");
  pages.queue_priorities[2] = backend.ReadSetting("JQPH", "300");
  pages.queue_priorities[3] = backend.ReadSetting("JQPIE", "500");
  // General: file search.
  std::string block = "S" + backend.ReadSetting("SBS", "2048");
  // A stored "2048" becomes "S2048" and is found in the list; a size such as "3000" has no entry
  // and leaves the key alone.
  if (HasKey(BlockSizeEntries(), block)) pages.block_size_key = block;
  pages.segment_kilobytes = backend.ReadSetting("MSFS", "1000");
  pages.line_size = backend.ReadSetting("MLS", "256");
  // Security.
  pages.admin_group = backend.AdminGroupName();
  pages.users_group = backend.UsersGroupName();
  // Auto Logon; the password boxes stay empty.
  pages.logon_user = backend.ReadSetting("ALOUser", backend.CurrentUserName());
  // The current account and host are only the defaults handed to ReadSetting, for when no logon
  // name or domain has been stored.
  pages.logon_domain = backend.ReadSetting("ALODomain", backend.CurrentDomainName());
  LoadCheck(backend, "LogonEn", "0", &pages.auto_logon);
  LoadCheck(backend, "StartServ", "0", &pages.start_at_logon);
  LoadCheck(backend, "StartQ", "1", &pages.start_queue);
  // Misc: diagnostic interval.
  if (std::optional<std::string> seconds = DiagSecondsText(backend.ReadSetting("DiagC", "5000"))) {
    // Reached only when the stored interval is a number; otherwise the box keeps its initial text.
    pages.diag_seconds = *seconds;
  }
  // General: screen capture.
  LoadCheck(backend, "CSEnabled", "1", &pages.capture_screen);
  pages.capture_delay = backend.ReadSetting("CSTimeDelay", "200");
  // Misc: folders and removal of complete tasks.
  pages.folders_per_task = backend.ReadSetting("CLF", "10");
  pages.keep_hours = backend.ReadSetting("TIQH", "1");
  pages.keep_minutes = backend.ReadSetting("TIQM", "0");
  return pages;
}

// Character 8 is backspace, which must pass or a digit could not be deleted by key. Signs, points
// and blanks are refused, so typing can only produce whole numbers without a sign.
bool NumericBoxAccepts(char key) { return (key >= '0' && key <= '9') || key == 8; }

// The largest number of characters a box takes. Nine digits reach 999999999 at most, which still
// fits a 32-bit integer. The two buffer size boxes have no case and get 0.
int BoxLengthLimit(RefilledBox box) {
  switch (box) {
    case RefilledBox::kSegmentKilobytes:
    case RefilledBox::kLineSize:
    case RefilledBox::kQueuePriority0:
    case RefilledBox::kQueuePriority1:
    case RefilledBox::kQueuePriority2:
    case RefilledBox::kQueuePriority3:
      return 9;
    case RefilledBox::kCaptureDelay:
      return 5;
    case RefilledBox::kFoldersPerTask:
    case RefilledBox::kKeepHours:
      return 4;
    case RefilledBox::kKeepMinutes:
      return 2;
    case RefilledBox::kAdminGroup:
    case RefilledBox::kUsersGroup:
      return 40;
    default:
      return 0;
  }
}

// Maps a box to its text inside *pages, so the pointer is good only as long as that structure is.
// The switch has no default, which lets the compiler warn when a new enumerator lacks a case.
std::string* RefilledBoxText(RefilledBox box, SettingsPageValues* pages) {
  switch (box) {
    case RefilledBox::kBufferHeight:
      return &pages->buffer_height;
    case RefilledBox::kBufferWidth:
      return &pages->buffer_width;
    case RefilledBox::kSegmentKilobytes:
      return &pages->segment_kilobytes;
    case RefilledBox::kLineSize:
      return &pages->line_size;
    case RefilledBox::kCaptureDelay:
      return &pages->capture_delay;
    case RefilledBox::kQueuePriority0:
      return &pages->queue_priorities[0];
    case RefilledBox::kQueuePriority1:
      return &pages->queue_priorities[1];
    case RefilledBox::kQueuePriority2:
      return &pages->queue_priorities[2];
    case RefilledBox::kQueuePriority3:
      return &pages->queue_priorities[3];
    case RefilledBox::kFoldersPerTask:
      return &pages->folders_per_task;
    case RefilledBox::kKeepHours:
      return &pages->keep_hours;
    case RefilledBox::kKeepMinutes:
      return &pages->keep_minutes;
    case RefilledBox::kAdminGroup:
      return &pages->admin_group;
    case RefilledBox::kUsersGroup:
      return &pages->users_group;
  }
  // Reached only by a value that no case names. RefillOnLeave uses the pointer without a check, so
  // each box that RefillGroup can give needs a case above.
  return nullptr;
}

void RefillOnLeave(RefilledBox left, SettingsPageValues* pages) {
  for (RefilledBox box : RefillGroup(left)) {
    std::string* text = RefilledBoxText(box, pages);
    // Only an empty text is replaced; whatever the operator typed stays, even a 0. Leaving the
    // height box with the width empty puts "600" into the width.
    if (text->empty()) *text = RefillText(box);
  }
}

std::optional<std::string> DiagSecondsText(std::string_view stored_milliseconds) {
  std::optional<double> milliseconds = ParseNumber(stored_milliseconds);
  if (!milliseconds) return std::nullopt;
  char text[32];
  // %.15g drops trailing zeros: "5000" gives "5" and "2500" gives "2.5". Fifteen significant
  // digits with sign, point and exponent fit the 32 bytes.
  std::snprintf(text, sizeof text, "%.15g", *milliseconds / 1000);
  return std::string(text);
}

std::int32_t DiagMilliseconds(std::string_view shown_seconds) {
  // Widened to 64 bits before multiplying, since the product can leave the 32-bit range and signed
  // overflow is undefined. 2147483 seconds give 2147483000 and pass; 2147484 give 2147484000,
  // above the limit of 2147483647, and throw.
  std::int64_t milliseconds = std::int64_t{ToInt32(shown_seconds)} * 1000;
  if (milliseconds > std::numeric_limits<std::int32_t>::max() ||
      milliseconds < std::numeric_limits<std::int32_t>::min()) {
    ThrowOverflow("DiagC");
  }
  return static_cast<std::int32_t>(milliseconds);
}

std::optional<std::string> LogonPasswordRefusal(std::string_view password,
                                                std::string_view confirmation) {
  // The comparison comes first, so two different texts are reported as a mismatch even when one is
  // also too long. Two empty boxes are equal and are accepted. The length counts bytes, not
  // characters.
  if (password != confirmation) return std::string(kInvalidLogonPasswordText);
  if (password.size() > kLongestStoredText) return std::string(kLogonPasswordTooLongText);
  return std::nullopt;
}

// Gives the message to show, or nothing when the name can be used. Length is tested before the
// lookup, so an empty or overlong name never reaches the account database.
std::optional<std::string> GroupNameRefusal(std::string_view name,
                                            const AccountDatabase& accounts) {
  std::string quoted = "\"" + std::string(name) + "\"";
  if (name.empty() || name.size() > kLongestStoredText) {
    return "The group name " + quoted + " must have 1 to 39 characters.";
  }
  AccountLookup lookup = ResolveAccount("", name, AccountKind::kGroup, accounts);
  if (lookup.account) return std::nullopt;
  // A nonzero error means the lookup itself failed, which says nothing about the group. Only a
  // lookup without error and without account is reported as a missing group.
  if (lookup.error != 0) {
    return "The group " + quoted + " cannot be looked up: " + engine::GetApiErrorText(lookup.error);
  }
  return "The group " + quoted + " does not exist on this system.";
}

// Runs the groups in a fixed order with no way back: when one throws, what was saved before it
// stays saved, and the later groups and hooks do not run. Refused logon passwords are different:
// they only turn the result false, and everything after them is still applied.
bool ApplyOptions(const SettingsPageValues& pages, const OptionsPageHooks& hooks,
                  OptionsBackend& backend, MessageService& messages) {
  bool result = true;
  try {
    ApplyGeneralLimits(pages, backend);
    ApplyQueuePriorities(pages, backend);
    ApplyFileSearch(pages, backend);
    ApplyGroups(pages, backend);
    result = ApplyAutoLogon(pages, backend, messages);
    ApplyMisc(pages, backend);
    ApplyCapture(pages, backend);
    RunHook(hooks.non_working_days);
    RunHook(hooks.classes);
    RunHook(hooks.columns);
  } catch (const VxError& error) {
    // VxError has its own handler, ahead of the general one, because its text comes from
    // description().
    messages.Show(std::string(kCannotSaveSettingsText) + "\n\n" + error.description(),
                  MessageButtons::kOk, MessageIcon::kExclamation, MessageAnswer::kOk);
    return false;
  } catch (const std::exception& error) {
    messages.Show(std::string(kCannotSaveSettingsText) + "\n\n" + error.what(), MessageButtons::kOk,
                  MessageIcon::kExclamation, MessageAnswer::kOk);
    return false;
  }
  return result;
}

// ----- ServerOptionsBackend --------------------------------------------------

ServerOptionsBackend::ServerOptionsBackend(engine::ServerState& state,
                                           std::function<std::int32_t()> read_max_run_jobs,
                                           std::function<void(std::int32_t)> set_max_run_jobs)
    : state_(state),
      read_max_run_jobs_(std::move(read_max_run_jobs)),
      set_max_run_jobs_(std::move(set_max_run_jobs)) {}

std::string ServerOptionsBackend::ReadSetting(std::string_view name, std::string_view dflt) {
  return state_.settings.ReadServerSetting(kSectionServerSettings, name, dflt);
}

int ServerOptionsBackend::SaveSetting(std::string_view name, std::string_view value) {
  // The status goes back unchanged; Save turns anything but kStatusOk into an error.
  return state_.settings.SaveServerSetting(kSectionServerSettings, name, value, 0);
}

std::string ServerOptionsBackend::AdminGroupName() { return engine::GetAdminGroupName(state_); }

std::string ServerOptionsBackend::UsersGroupName() { return engine::GetUsersGroupName(state_); }

void ServerOptionsBackend::SetGroupNames(const std::string& admin, const std::string& users) {
  // Changes only the names held in memory. Storing them is a separate step, which ApplyGroups
  // takes right after this call.
  state_.paths.admin_group = admin;
  state_.paths.users_group = users;
}

std::string ServerOptionsBackend::Encipher(std::string_view text) {
  // The cipher's output is written as hex digits, so the setting holds plain printable text.
  return TextToHex(CipherPassword(text, "E", state_.cipher_key, state_.random), "");
}

void ServerOptionsBackend::SetAutoLogon(std::uint8_t flag, std::string_view user,
                                        std::string_view domain, std::string_view password) {
  state_.settings.SetAutoLogon(flag, user, domain, password);
}

// The engine:: prefix is needed: without it the name would find this member first and the call
// would repeat itself without end.
void ServerOptionsBackend::SetAutoStart(int flag) { engine::SetAutoStart(flag); }

const AccountDatabase& ServerOptionsBackend::Accounts() { return SystemAccountDatabase(); }

std::string ServerOptionsBackend::CurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r gives 0 with a null result when the user id has no entry, so both are tested. An
  // entry that does not fit the buffer is an error and gives "" too. getuid is the real user id,
  // not the effective one.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return "";
  }
  // pw_name points into the local buffer; the returned string copies it before the buffer goes
  // away.
  return found->pw_name;
}

// Domains have no meaning here; the host name is what the account lookups
// take for this machine.
std::string ServerOptionsBackend::CurrentDomainName() { return SystemAccountDatabase().HostName(); }

}  // namespace vx
