// tolmar-launcher: the command-line dispatch first, then the desktop role.
#include <string>
#include <vector>

#include "cli/plugin_cli.h"
#include "entry/desktop_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && tolmar::pluginCLI(args)) return 0;
  return tolmar::entry::desktopMain(argc > 0 ? argv[0] : "tolmar-launcher", args);
}
