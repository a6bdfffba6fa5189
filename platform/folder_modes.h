// The rights of the queue's folders by folder mode ("0" to "8"). Every mode
// gives the administrators group full control of the folder and of what is
// made in it; the mode adds one more account:
//
// mode    folder                 further account   folder rights  rights of new files
// "0"     $Data, unknown modes   none
// "1" "5" root, domain folders   users group       r-x            --x
// "2"     account folder         the task account  r-x            --x
// "3" "4" task-name, run folder  the task account  rwx            rwx
// "6"     $InQ                   users group       -wx, sticky    none
// "7"     $JobQ                  users group       r-x            r-x (files r--)
// "8"     $JobR                  users group       r-x            r--
//
// Modes "3" and "4" keep the entries the folder inherited and replace only
// those of the administrators group and the account; every other mode
// starts from a list that gives the owner alone its rights. "$InQ" lets
// others create files but not list them, and the sticky bit keeps them off
// each other's files; they get no rights on files they did not make, so no
// one can overwrite another user's task file. The users group "Everyone" is
// the lists' other entry.
//
// On a file system without access lists, plain mode bits give the nearest
// form that grants no more than the table: the owner (the server) keeps
// rwx, "Everyone" gets the other bits, a named users group becomes the
// folder's group, mode "2" gives the account's own group r-x, and modes "3"
// and "4" make the account the owner. The administrators group gets nothing
// there beyond what root has anyway.
#pragma once

#include <string>
#include <string_view>

#include "platform/access_lists.h"
#include "platform/accounts.h"

namespace vx {

// Who gets rights on a folder.
struct FolderGrantees {
  std::string admin_group;  // the administrators group ("Administrators" by default)
  std::string users_group;  // the users group ("Everyone" by default)
  std::string user;         // the task's or the client's account
  std::string domain;       // its domain; see TaskAccountName
};

// The outcome of ApplyFolderMode.
struct FolderModeResult {
  bool ok = false;
  // Why it failed, as the folder creation logs it after "Path: <path>" LF
  // LF: "Unable To Delete All Previous Permissions." LF, or "Unable To Set
  // Permissions For "<account>"." LF, then the rights call's failure text
  // from its second character on.
  std::string message;
  // For the log on success: how names were mapped (a lower-case retry,
  // "Administrators" as sudo) and whether mode bits stood in for lists.
  std::string note;
};

// Sets the rights of the open folder for mode (one of "0" to "8"; any other
// text is "0"). A failure leaves the folder with the rights reached so far.
FolderModeResult ApplyFolderMode(const RightsTarget& folder, std::string_view mode,
                                 const FolderGrantees& who,
                                 const AccessListCalls& calls = SystemAccessListCalls(),
                                 const AccountDatabase& accounts = SystemAccountDatabase());

}  // namespace vx
