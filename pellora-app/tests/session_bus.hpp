// A private D-Bus session bus for the tests of desktop notifications, and python3-dbusmock's
// notification-daemon template on it, which logs every call it receives.
//
// The process's session bus is chosen once, at the first connection, so the bus is started once per
// test process and DBUS_SESSION_BUS_ADDRESS points at it before anything connects. CTest runs every test
// in a process of its own.
#pragma once

#include <string>

namespace pellora::app::testing {

class PrivateSessionBus {
public:
    static PrivateSessionBus& get();
    // Empty when the bus runs, else why not.
    const std::string& missing() const { return missing_; }
    ~PrivateSessionBus();

private:
    PrivateSessionBus();
    std::string missing_;
    int pid_ = 0;
};

class NotificationDaemonMock {
public:
    // Starts the mock on the process's session bus (the private one, or the keyring's) and waits until it
    // owns org.freedesktop.Notifications; missing() says why not.
    NotificationDaemonMock();
    ~NotificationDaemonMock();
    NotificationDaemonMock(const NotificationDaemonMock&) = delete;
    NotificationDaemonMock& operator=(const NotificationDaemonMock&) = delete;

    const std::string& missing() const { return missing_; }
    // Every call logged so far, one line each, e.g. `Notify "App" 0 "" "summary" "body" [] {...} -1`.
    std::string calls() const;
    void stop();

private:
    std::string missing_;
    std::string dir_;
    int pid_ = 0;
};

// Whether the session bus has an owner for the name (asked with dbus-send).
bool session_name_has_owner(const std::string& name);

}  // namespace pellora::app::testing
