// The window program: the application object and the main window, nothing more.
#include <memory>

#include "forms/main.h"
#include "platform/ui/Application.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Images.h"

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  try {
    TApplication::setWindowIcon(images::applicationIcon());
    auto form = std::make_unique<TForm1>();
    form->show();
    TApplication::exec();
  } catch (...) {
    ShowCurrentException();
  }
  return 0;
}
