/*
 * Answers the command line when its first argument is one of a fixed set of words. pluginCLI
 * settles help first, then opens the package store, which both the MCP loop and the one-shot
 * commands work on. runCommand turns a command into one JSON value, printed as a single line on
 * standard output. Errors end in fail, which leaves the process with status 2.
 */
#include "cli/plugin_cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog_store.h"
#include "catalog/package_store.h"
#include "cli/mcp_stream.h"
#include "common/base/terminal_text.h"
#include "common/json/json.h"
#include "platform/write_all.h"

namespace tolmar {

namespace {

constexpr std::string_view kHelp =
    "TOLMAR macOS editor\n"
    "--plugin-sdk  --new-plugin <folder>  --install-plugin <manifest>  --list-plugins  --mcp  "
    "--serve-only\n"
    "--update-plugin <manifest>  --uninstall-plugin <id>  --develop-plugin <manifest>\n";

// pluginCLI looks here before anything else, so a command added to runCommand alone would never be
// reached. "--serve-only" stands in the help but not here, so it is declined and left to the
// caller.
constexpr std::string_view kWords[] = {
    "-h",           "--help",           "--mcp",           "--mcp-stdio",       "--new-plugin",
    "--plugin-sdk", "--list-plugins",   "--install-plugin", "--update-plugin", "--uninstall-plugin",
    "--develop-plugin"};

// Does not return, which is why callers may use a result right after checking it.
[[noreturn]] void fail(const Error& error) {
  std::string line = terminalText(error.message());
  line.push_back('\n');
  (void)platform::writeAll(2, line, "/dev/stderr");
  std::exit(2);
}

// The catalog command that the arguments name, run against `store`.
Result<json::Value> runCommand(const catalogStore& store, const std::vector<std::string>& args) {
  const std::string& word = args[0];
  if (word == "--plugin-sdk" && args.size() == 1) return store.descriptor();
  if (word == "--list-plugins" && args.size() == 1) return store.list();
  if (word == "--new-plugin" && args.size() == 2) return store.template_(args[1]);
  if (word == "--install-plugin" && args.size() == 2) return store.install(args[1]);
  if (word == "--develop-plugin" && args.size() == 2) return store.develop(args[1]);
  if (word == "--update-plugin" && args.size() == 2) return store.update(args[1]);
  if (word == "--uninstall-plugin" && args.size() == 2) return store.uninstall(args[1]);
  // Also reached by a known word with the wrong number of arguments, such as "--list-plugins x".
  return Error("Invalid arguments. Use --help.");
}

}  // namespace

bool pluginCLI(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& word = args[0];
  bool known = false;
  for (std::string_view w : kWords) known = known || word == w;
  if (!known) return false;

  // Comes before the store is opened, so help works even when the store cannot be.
  if (word == "--help" || word == "-h") {
    if (auto r = platform::writeAll(1, kHelp, "/dev/stdout"); !r) fail(r.error());
    return true;
  }

  auto store = packageStore();
  if (!store) fail(store.error());

  if (word == "--mcp" || word == "--mcp-stdio") {
    if (args.size() != 1) fail(Error("Invalid arguments. Use --help."));
    if (auto r = serveMcpStream(*store); !r) fail(r.error());
    return true;
  }

  auto result = runCommand(*store, args);
  if (!result) fail(result.error());
  // Written only once the command has succeeded, so a failed one leaves standard output empty.
  std::string out = json::write(*result, json::WriteOptions{.escapeHtml = true});
  out.push_back('\n');
  if (auto r = platform::writeAll(1, out, "/dev/stdout"); !r) fail(r.error());
  return true;
}

}  // namespace tolmar
