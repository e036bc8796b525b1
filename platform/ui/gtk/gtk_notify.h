#pragma once
// The notification area of the GDK back end (status icons on an XEmbed tray, notices through the
// desktop's notification server). Installed by Install() of the back end.
namespace platform::ui::gtk {
void InstallNotifyArea();
}
