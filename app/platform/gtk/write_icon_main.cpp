// Writes the product's icon as a PNG file, for the launcher entry's "Icon=kelvane": the build
// runs it and the install step puts its output among the desktop's icons.
//
//   kelvane_write_icon build/app/platform/gtk/kelvane.png
#include <iostream>

#include "app/context/window_icon.h"
#include "app/platform/gtk/icon_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kelvane_write_icon FILE.png\n";
    return 2;
  }
  auto written =
      kelvane::platform::gtk::write_icon_png(kelvane::context::default_window_icon(), argv[1]);
  if (!written) {
    std::cerr << "kelvane_write_icon: " << written.error() << "\n";
    return 1;
  }
  return 0;
}
