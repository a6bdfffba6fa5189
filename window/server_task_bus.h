// The automation interface ServerTask offered on the system bus to client
// programs of every local account. Calls arrive on the server's thread
// between timer events; each is made for the uid the bus daemon reports for
// the calling connection.
#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <memory>

#include "engine/server_task.h"
#include "store/server_log.h"

namespace vx::window {

// The bus name, object path and interface the server offers.
inline constexpr char kServerTaskService[] = "com.pellucor.VelmoraServer";
inline constexpr char kServerTaskPath[] = "/com/pellucor/VelmoraServer/ServerTask";
inline constexpr char kServerTaskInterface[] = "com.pellucor.VelmoraServer.ServerTask";
// The error a call that failed answers with, holding the description.
inline constexpr char kServerTaskFailed[] = "com.pellucor.VelmoraServer.Error.Failed";

class ServerTaskBus final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.pellucor.VelmoraServer.ServerTask")
  Q_PROPERTY(qint16 ServerType READ ServerType)
  Q_PROPERTY(QString ServerVersion READ ServerVersion)
  Q_PROPERTY(QString QueueLocation READ QueueLocation)

 public:
  explicit ServerTaskBus(engine::ServerTask& task) : task_(task) {}

  qint16 ServerType() const;
  QString ServerVersion() const;
  QString QueueLocation() const;

 public Q_SLOTS:
  bool SubmitTask(const QString& InputQFile);
  bool RaiseChkIfReq(const QString& FName);
  bool MkVxDir(const QString& User, const QString& Domain, const QString& Path,
               const QString& SecurityLevel);
  QString ValidateCredentials(const QString& Username, const QString& Password,
                              const QString& Domain, const QString& CUserID);
  bool CancelTask(const QString& TaskKey);
  bool ResumeTask(const QString& TaskKey);
  bool HoldTask(const QString& TaskKey);
  bool WriteTaskInfo(const QString& InfoKey);
  bool TaskExist(const QString& TaskKey);

 private:
  // Runs member for the caller's uid; an error that escapes, or a caller
  // whose uid the bus cannot tell, becomes the Failed error reply.
  template <typename Result, typename Member>
  Result Serve(Member&& member);

  engine::ServerTask& task_;
};

// Offers task on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set); nullptr
// after one line in log when there is no bus or the name is refused.
std::unique_ptr<ServerTaskBus> OfferServerTask(engine::ServerTask& task,
                                               const ServerLogWriter& log);

}  // namespace vx::window
