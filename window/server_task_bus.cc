/*
 * Answers D-Bus calls by passing them to the engine's task object. Each slot runs its work through
 * Serve, which first asks the bus daemon for the caller's uid and turns a failure into an error
 * reply. The three property getters go to the task directly, with no uid lookup. OfferServerTask
 * puts the object on the system bus and hands it to its caller.
 */
#include "window/server_task_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <exception>
#include <string>

#include "store/server_log.h"
#include "window/qt_text.h"

namespace vx::window {
// Works only inside a slot that the bus dispatched, because connection() and message() come from
// QDBusContext and describe the call being handled.
template <typename Result, typename Member>
Result ServerTaskBus::Serve(Member&& member) {
  try {
    // The sender's bus name is set by the daemon, not by the client's arguments, so the uid does
    // not rest on what the caller claims. The lookup blocks until the daemon answers.
    const QDBusReply<uint> uid = connection().interface()->serviceUid(message().service());
    if (!uid.isValid()) {
      // Once an error reply is sent, Qt ignores the slot's return value, so the Result{} that
      // follows only satisfies the signature.
      sendErrorReply(
          QString::fromLatin1(kServerTaskFailed),
          QStringLiteral("The caller's account cannot be told: ") + uid.error().message());
      return Result{};
    }
    return member(static_cast<uid_t>(uid.value()));
  } catch (const std::exception& error) {
    sendErrorReply(QString::fromLatin1(kServerTaskFailed), QString::fromUtf8(error.what()));
  }
  return Result{};
}

qint16 ServerTaskBus::ServerType() const { return task_.ServerType(); }
QString ServerTaskBus::ServerVersion() const { return QtText(task_.ServerVersion()); }
QString ServerTaskBus::QueueLocation() const { return QtText(task_.QueueLocation()); }

bool ServerTaskBus::SubmitTask(const QString& InputQFile) {
  return Serve<bool>([&](uid_t caller) { return task_.SubmitTask(caller, Bytes(InputQFile)); });
}

bool ServerTaskBus::RaiseChkIfReq(const QString& FName) {
  return Serve<bool>([&](uid_t caller) { return task_.RaiseChkIfReq(caller, Bytes(FName)); });
}

bool ServerTaskBus::MkVxDir(const QString& User, const QString& Domain, const QString& Path,
                            const QString& SecurityLevel) {
  return Serve<bool>([&](uid_t caller) {
    return task_.MkVxDir(caller, Bytes(User), Bytes(Domain), Bytes(Path), Bytes(SecurityLevel));
  });
}

QString ServerTaskBus::ValidateCredentials(const QString& Username, const QString& Password,
                                           const QString& Domain, const QString& CUserID) {
  return Serve<QString>([&](uid_t caller) {
    return QtText(task_.ValidateCredentials(caller, Bytes(Username), Bytes(Password), Bytes(Domain),
                                            Bytes(CUserID)));
  });
}

bool ServerTaskBus::CancelTask(const QString& TaskKey) {
  return Serve<bool>([&](uid_t caller) { return task_.CancelTask(caller, Bytes(TaskKey)); });
}

bool ServerTaskBus::ResumeTask(const QString& TaskKey) {
  return Serve<bool>([&](uid_t caller) { return task_.ResumeTask(caller, Bytes(TaskKey)); });
}

bool ServerTaskBus::HoldTask(const QString& TaskKey) {
  return Serve<bool>([&](uid_t caller) { return task_.HoldTask(caller, Bytes(TaskKey)); });
}

bool ServerTaskBus::WriteTaskInfo(const QString& InfoKey) {
  // The uid goes unused, yet Serve still looks it up, so a caller whose uid cannot be told gets
  // the error reply here too.
  return Serve<bool>([&](uid_t) { return task_.WriteTaskInfo(Bytes(InfoKey)); });
}

bool ServerTaskBus::TaskExist(const QString& TaskKey) {
  return Serve<bool>([&](uid_t) { return task_.TaskExist(Bytes(TaskKey)); });
}

std::unique_ptr<ServerTaskBus> OfferServerTask(engine::ServerTask& task,
                                               const ServerLogWriter& log) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    (void)log.Write("ServerTask is not offered: no system bus (" +
                    Bytes(bus.lastError().message()) + ").");
    return nullptr;
  }
  auto offered = std::make_unique<ServerTaskBus>(task);
  // The object is registered before the name is claimed, so a client that sees the name appear
  // already finds the object there.
  if (!bus.registerObject(QString::fromLatin1(kServerTaskPath), offered.get(),
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)) {
    (void)log.Write("ServerTask is not offered: its object cannot be registered.");
    return nullptr;
  }
  if (!bus.registerService(QString::fromLatin1(kServerTaskService))) {
    // Undoes the registration above, since offered is destroyed on return.
    bus.unregisterObject(QString::fromLatin1(kServerTaskPath));
    (void)log.Write("ServerTask is not offered: the system bus refused the name " +
                    std::string(kServerTaskService) + " (" + Bytes(bus.lastError().message()) +
                    ").");
    return nullptr;
  }
  // The caller owns the object and must keep it, and the task it refers to, alive while calls are
  // to be answered.
  return offered;
}

}  // namespace vx::window
