// The updater program: its window on the X display.
#include <string>
#include <vector>

#include "foundation/base/text_convert.h"
#include "platform/os/process.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "updater/update_app.h"

int main(int argc, char** argv) {
  platform::InitProcess();
  platform::ui::gtk::Install();
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(Utf8ToWide(argv[i]));
  CUpdateApp app;
  return app.Run(arguments);
}
