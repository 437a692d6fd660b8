// The plugin command line of the built launcher, run against a throw-away
// bundle and HOME; outputs are compared byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "catalog/catalog_store.h"
#include "common/json/json.h"
#include "support/harness.h"

namespace tolmar {
namespace {

using namespace tolmar::testkit;

// Runs the launcher as a child process and pins its exit code, stdout and stderr: a success exits
// 0 with nothing on stderr, a refusal exits 2 with one line there and nothing on stdout. The tests
// build a package in a work folder, pass its manifest to the launcher, and then look at the
// registry on disk for what was copied, kept or removed. Where a plugin command has to run, a
// catalogStore in the test process opens the same registry, so the launcher and the test act on it
// as two separate processes. The help text below is compared whole, line breaks included.
const std::string kHelp =
    "TOLMAR macOS editor\n"
    "--plugin-sdk  --new-plugin <folder>  --install-plugin <manifest>  --list-plugins  --mcp  "
    "--serve-only\n"
    "--update-plugin <manifest>  --uninstall-plugin <id>  --develop-plugin <manifest>\n";

// GoogleTest builds a new fixture object for each test, so every test starts with its own bundle,
// HOME and work folder and no registry yet. Tests may therefore damage any of them without a
// clean-up step.
class PluginCLI : public ::testing::Test {
 protected:
  programResult run(const std::vector<std::string>& args, std::string_view input = {}) {
    return runProgram(bundle.launcher, args, env, input);
  }
  // Takes one variable away for this call, which is how the tests reach the launcher's behaviour
  // without HOME.
  programResult runWithout(const std::vector<std::string>& args, std::string_view name) {
    return runProgram(bundle.launcher, args, without(env, name));
  }
  // The registry the launcher computes for this HOME.
  fs::path registry() const {
#if defined(__APPLE__)
    // Both branches must match the folder the launcher itself picks. The tests check files here
    // and hand the same path to catalogStore, so a difference would leave the launcher and the
    // store working on two registries.
    return home.path() / "Library" / "Application Support" / "TOLMAR" / "Plugins";
#else
    return home.path() / ".config" / "TOLMAR" / "Plugins";
#endif
  }
  // Every name in `dir`, hidden ones included, sorted.
  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator skips just "." and "..", and its order is unspecified, hence the sort below. It
    // throws when the folder is missing, so callers need one that exists.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Since hidden names count, comparing this with {"demo"} also catches a temporary folder left
  // behind by a refused or finished change.
  std::vector<std::string> registryNames() const { return namesIn(registry()); }
  // A valid package with text that the writer must escape.
  fs::path makeSource(std::string_view id) {
    fs::path src = work.path() / std::string(id);
    // The id goes into the JSON unescaped, so it must hold no quotes or backslashes. Tests edit
    // this text by searching for "demo" and "1.0" with their quotes; each first match has to stay
    // the id and the version value.
    writeFile(src / "tolmar.plugin.json",
              R"({"api_version":1,"id":")" + std::string(id) +
                  R"(","name":"Demo <&>","version":"1.0","description":"Сводка",)"
                  R"("commands":[{"id":"run","title":"Run","executable":"bin/tool","args":["-v"]}]})");
    // Prints ok whatever arguments it gets, so the manifest's -v has no effect on the output.
    writeScript(src / "bin" / "tool", "#!/bin/sh\necho ok\n");
    return src;
  }
  // The ASSERT leaves this helper and not the calling test, which goes on with its next step. The
  // empty stdout matters to scripts that parse it: a refusal gives them no half-written JSON.
  static void expectFailure(const programResult& r, const std::string& message) {
    ASSERT_TRUE(r.exited) << r.error;
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
  }
  static void expectOutput(const programResult& r, const std::string& out) {
    ASSERT_TRUE(r.exited) << r.error;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }

  // Tests may alter this bundle; the SDK descriptor test, for one, deletes the README.md in it.
  throwawayBundle bundle = makeThrowawayBundle();
  scratchFolder home{"tolmar-home"};
  scratchFolder work{"tolmar-work"};
  // Members are initialised in the order they are declared, so this line has to stay below home,
  // whose path it reads.
  std::vector<std::string> env = baseEnvironment(home.path());
};

// Help is answered ahead of both the argument count and the HOME lookup, the two checks that stop
// the other commands in the tests below.
TEST_F(PluginCLI, HelpIgnoresWhatFollowsAndNeedsNoHome) {
  expectOutput(run({"--help", "extra", "words"}), kHelp);
  expectOutput(run({"-h"}), kHelp);
  expectOutput(runWithout({"--help"}, "HOME"), kHelp);
}

TEST_F(PluginCLI, RefusesWrongArgumentCounts) {
  // The pair --mcp --serve-only shows that a word which is a valid option by itself still counts
  // as one argument too many after a catalog command.
  const std::vector<std::vector<std::string>> lines = {
      {"--plugin-sdk", "extra"}, {"--new-plugin"},          {"--install-plugin"},
      {"--install-plugin", "a", "b"}, {"--list-plugins", "x"}, {"--mcp", "--serve-only"},
      {"--mcp-stdio", "x"}, {"--update-plugin"}, {"--update-plugin", "a", "b"},
      {"--uninstall-plugin"}, {"--uninstall-plugin", "a", "b"}, {"--develop-plugin"},
      {"--develop-plugin", "a", "b"},
  };
  for (const auto& args : lines) {
    // Names the option in a failure report, because expectFailure is called from the same line for
    // each case.
    SCOPED_TRACE(args[0]);
    expectFailure(run(args), "Invalid arguments. Use --help.");
  }
}

TEST_F(PluginCLI, ReportsAMissingHomeBeforeTheArguments) {
  expectFailure(runWithout({"--list-plugins"}, "HOME"), "$HOME is not defined");
  // This line has two mistakes, no HOME and a surplus word. With HOME set the same words give the
  // invalid-arguments message, so the answer here fixes the order of the two checks.
  expectFailure(runWithout({"--plugin-sdk", "extra"}, "HOME"), "$HOME is not defined");
}

TEST_F(PluginCLI, ListsAnAbsentRegistryWithoutCreatingIt) {
  expectOutput(run({"--list-plugins"}), "{\"errors\":[],\"plugins\":[]}\n");
  // Listing is a read: a missing registry counts as an empty one and must not appear on disk
  // because somebody asked.
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(PluginCLI, InstallsAndLists) {
  fs::path src = makeSource("demo");
  expectOutput(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
               "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");
  // An empty folder has no manifest. It must become one entry under "errors" while demo stays
  // listed and the exit code stays 0, so one damaged plugin does not hide the others.
  fs::create_directories(registry() / "broken");
  expectOutput(run({"--list-plugins"}),
               R"({"errors":["broken: lstat )" + (registry() / "broken").string() +
                   R"(/tolmar.plugin.json: no such file or directory"],)"
                   R"("plugins":[{"api_version":1,"id":"demo","name":"Demo \u003c\u0026\u003e",)"
                   R"("version":"1.0","description":"Сводка","commands":[{"id":"run","title":"Run",)"
                   R"("executable":"bin/tool","args":["-v"]}]}]})"
                   "\n");
  struct stat st {};
  ASSERT_EQ(::stat((registry() / "demo").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the installed folder is open to
  // its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  expectFailure(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
                "demo is already installed");
  // The argument has to be the manifest itself. Another file of the same package gets this
  // message, even though demo is installed by now.
  expectFailure(run({"--install-plugin", (src / "bin" / "tool").string()}),
                "choose tolmar.plugin.json");
}

TEST_F(PluginCLI, InstallsFromTheWorkingFolder) {
  fs::path src = makeSource("local");
  // The bare file name carries no folder, so the launcher has to find the package through its
  // working directory, which is the last argument here.
  auto r = runProgram(bundle.launcher, {"--install-plugin", "tolmar.plugin.json"}, env, {}, 30s, src);
  expectOutput(r, "{\"installed\":\"local\",\"version\":\"1.0\"}\n");
  EXPECT_TRUE(fs::is_regular_file(registry() / "local" / "bin" / "tool"));
}

TEST_F(PluginCLI, RefusesARegistryThatIsNotADirectory) {
  writeFile(registry(), "not a folder");
  expectFailure(run({"--list-plugins"}), "expected a plugin registry directory: " + registry().string());
  // The installer first makes the registry with its parents, which fails on
  // the file; a link to a folder passes that step and is refused after it.
  fs::path src = makeSource("demo");
  expectFailure(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
                "mkdir " + registry().string() + ": not a directory");
  // Neither the listing nor the install may replace or change the file that sits in the registry's
  // place.
  EXPECT_EQ(readFile(registry()), "not a folder");
  fs::remove(registry());
  fs::create_directories(work.path() / "elsewhere");
  fs::create_symlink(work.path() / "elsewhere", registry());
  expectFailure(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
                "expected a plugin registry directory: " + registry().string());
  // The link leads to a real, writable folder, so an installer that followed it would have left
  // files here.
  EXPECT_TRUE(fs::is_empty(work.path() / "elsewhere"));
}

TEST_F(PluginCLI, MessagesNamingFilesStayOneInertLine) {
  fs::path src = makeSource("demo");
  // The name mixes terminal colour codes, a line break, a carriage return, DEL and the control
  // character U+009B, which is the bytes c2 9b in UTF-8. Printed raw it could recolour the
  // terminal or fake a second message line. The literal is split before 2J because \x takes every
  // hex digit that follows and would read 9b2 as one number.
  const std::string hostile = "\x1b[31mRED\x1b[0m\nfake: line\r\x7f\xc2\x9b" "2J";
  // The link points at a regular file of the same package, so it is refused for being a link and
  // not for where it leads.
  fs::create_symlink("tolmar.plugin.json", src / hostile);
  expectFailure(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
                "plugin contains symbolic link: \\x1b[31mRED\\x1b[0m\\nfake: line\\r\\x7f\\u009b2J");
  EXPECT_FALSE(fs::exists(registry() / "demo"));
}

TEST_F(PluginCLI, InstallsTheExamplePlugin) {
  auto r = run({"--install-plugin", (bundle.sdk / "ExamplePlugin" / "tolmar.plugin.json").string()});
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  ASSERT_TRUE(v->find("installed") && v->find("installed")->isString()) << r.out;
  // The id comes from the launcher's answer, so the example can be renamed without touching this
  // test.
  EXPECT_TRUE(fs::is_regular_file(registry() / v->find("installed")->asString() / "tolmar_selection"));
}

TEST_F(PluginCLI, CreatesAPluginFolder) {
  fs::path out = work.path() / "Plugins" / "hello";
  // The launcher prints the path with links resolved, and a temporary folder may itself be reached
  // through one. canonical needs an existing path, so it is applied to the work folder and the
  // part the launcher creates is appended.
  expectOutput(run({"--new-plugin", out.string()}),
               "{\"created\":\"" + fs::canonical(work.path()).string() + "/Plugins/hello\"}\n");
  EXPECT_TRUE(fs::is_regular_file(out / "tolmar.plugin.json"));
  EXPECT_TRUE(fs::is_regular_file(out / "AGENTS.md"));
  // Each project gets its own id, from its folder's name.
  fs::path other = work.path() / "Plugins" / "Room Area";
  ASSERT_EQ(run({"--new-plugin", other.string()}).exitCode, 0);
  // "Room Area" shows the derivation: letters become lower case and the space a hyphen, giving
  // room-area, while hello passes unchanged.
  for (const auto& [folder, id] : {std::pair{out, "hello"}, std::pair{other, "room-area"}}) {
    auto manifest = json::parse(readFile(folder / "tolmar.plugin.json"));
    ASSERT_TRUE(manifest) << folder;
    EXPECT_EQ(manifest->find("id")->asString(), id);
  }
  // The first call filled this folder, so repeating it must fail and not write over an author's
  // files.
  expectFailure(run({"--new-plugin", out.string()}), "Rust template requires an empty directory");
  expectFailure(run({"--new-plugin", "   "}), "choose an empty directory");
  expectFailure(run({"--new-plugin", (bundle.sdk / "mine").string()}),
                "choose a directory outside the installed SDK");
}

// An author's working folder: the build and tool folders stay behind, a link
// in a .venv included, except the executable a command names in target/.
TEST_F(PluginCLI, InstallCopiesWhatRuns) {
  fs::path src = work.path() / "rusty";
  // There is no "files" key here, so the installer's own rules for leaving things out decide what
  // is copied.
  writeFile(src / "tolmar.plugin.json",
            R"({"api_version":1,"id":"rusty","name":"Rusty","version":"1.0",)"
            R"("commands":[{"id":"run","title":"Run","executable":"target/release/rusty"}]})");
  writeScript(src / "target" / "release" / "rusty", "echo ok\n");
  writeFile(src / "target" / "release" / "build.log", "junk");
  writeFile(src / "target" / "debug" / "rusty", "junk");
  writeFile(src / ".git" / "HEAD", "ref: refs/heads/main\n");
  writeFile(src / "node_modules" / "x" / "index.js", "");
  writeFile(src / "tools" / "__pycache__" / "a.pyc", "");
  writeFile(src / ".venv" / "pyvenv.cfg", "");
  // A link elsewhere in a package makes the install fail. This one passes because .venv is left
  // out as a whole, so its content does not count.
  fs::create_symlink("/usr/bin/python3", src / ".venv" / "python");
  writeFile(src / "src" / "main.rs", "fn main() {}\n");
  expectOutput(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
               "{\"installed\":\"rusty\",\"version\":\"1.0\"}\n");
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(registry() / "rusty")) {
    copied.push_back(fs::relative(e.path(), registry() / "rusty").string());
  }
  std::sort(copied.begin(), copied.end());
  // Folders are listed as well as files. target/release holds the named executable without
  // build.log beside it, and tools remains as an empty folder because its one entry, __pycache__,
  // was left out.
  EXPECT_EQ(copied, (std::vector<std::string>{"src", "src/main.rs", "target", "target/release",
                                              "target/release/rusty", "tolmar.plugin.json", "tools"}));
}

// A plugin author's round: install, edit, update, a broken edit, remove.
TEST_F(PluginCLI, UpdatesAndUninstallsAPlugin) {
  fs::path src = makeSource("demo");
  const std::string manifest = (src / "tolmar.plugin.json").string();
  expectFailure(run({"--update-plugin", manifest}), "plugin is not installed: demo");
  expectOutput(run({"--install-plugin", manifest}), "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");

  std::string text = readFile(src / "tolmar.plugin.json");
  // The search text with its quotes is 5 characters long. api_version is the bare number 1, so the
  // first match is the version value.
  text.replace(text.find("\"1.0\""), 5, "\"1.1\"");
  writeFile(src / "tolmar.plugin.json", text);
  writeScript(src / "bin" / "tool", "echo newer\n");
  expectOutput(run({"--update-plugin", manifest}),
               "{\"installed\":\"demo\",\"previous\":\"1.0\",\"version\":\"1.1\"}\n");
  EXPECT_EQ(readFile(registry() / "demo" / "bin" / "tool"), readFile(src / "bin" / "tool"));

  // A broken edit changes nothing that is installed.
  fs::create_symlink("tool", src / "bin" / "alias");
  // The link stays inside the package and its target exists, yet the update is refused; the two
  // checks after it show that the 1.1 copy is still in place.
  expectFailure(run({"--update-plugin", manifest}), "plugin contains symbolic link: bin/alias");
  EXPECT_EQ(readFile(registry() / "demo" / "bin" / "tool"), readFile(src / "bin" / "tool"));
  EXPECT_NE(run({"--list-plugins"}).out.find("\"version\":\"1.1\""), std::string::npos);

  expectOutput(run({"--uninstall-plugin", "demo"}), "{\"uninstalled\":\"demo\"}\n");
  expectOutput(run({"--list-plugins"}), "{\"errors\":[],\"plugins\":[]}\n");
  // Uninstalling removes the plugin's folder and keeps the registry itself, empty even of hidden
  // entries.
  EXPECT_TRUE(fs::is_empty(registry()));
  expectFailure(run({"--uninstall-plugin", "demo"}), "plugin is not installed: demo");
  EXPECT_TRUE(fs::is_regular_file(src / "bin" / "tool"));
}

// The window runs a command of the plugin while a shell changes it: the
// shell is refused at once and the command runs on its own folder to the end.
TEST_F(PluginCLI, RefusesToChangeAPluginWhoseCommandRuns) {
  fs::path src = makeSource("demo");
  const fs::path started = work.path() / "started";
  const fs::path go = work.path() / "go";
  // The script creates one file to say that it runs, then polls for another before it ends, so the
  // test decides how long the plugin is busy. The relative data.txt is found only if the command's
  // working directory is the plugin folder.
  writeScript(src / "bin" / "tool", "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" +
                                        go.string() + "' ]; do sleep 0.02; done\ncat data.txt\n");
  writeFile(src / "data.txt", "installed data");
  const std::string manifest = (src / "tolmar.plugin.json").string();
  expectOutput(run({"--install-plugin", manifest}), "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");

  // This store lives in the test process and the launcher in another, so the refusals below work
  // only if a running command is visible across processes.
  const catalogStore window{bundle.sdk.string(), registry().string()};
  // Starts as an error, so the check after join fails with "not run" if the thread stored no
  // result.
  Result<std::string> output = Error("not run");
  // run blocks until the command ends, hence the thread. The test reads output after join and not
  // before, which keeps the two threads from touching it at once.
  std::thread command([&] { output = window.run("demo", "run", std::string(32, 'a'), "http://127.0.0.1:1/mcp"); });
  // Waits at most 1000 times 10 ms, about 10 seconds, for the command to start.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));

  // The command waits for the test, so a shell that waited for it would
  // never end.
  expectFailure(run({"--update-plugin", manifest}), "plugin command is running: demo");
  expectFailure(run({"--uninstall-plugin", "demo"}), "plugin command is running: demo");
  // Both refused changes must leave the registry as it was, with no half-made copy beside demo.
  EXPECT_EQ(registryNames(), std::vector<std::string>{"demo"});

  writeFile(go, "");
  command.join();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, "installed data");

  writeFile(src / "data.txt", "updated data");
  // The version was not raised, so previous and version are both 1.0: an update replaces the files
  // whether or not the number changed.
  expectOutput(run({"--update-plugin", manifest}),
               "{\"installed\":\"demo\",\"previous\":\"1.0\",\"version\":\"1.0\"}\n");
  EXPECT_EQ(readFile(registry() / "demo" / "data.txt"), "updated data");
  expectOutput(run({"--uninstall-plugin", "demo"}), "{\"uninstalled\":\"demo\"}\n");
  EXPECT_TRUE(registryNames().empty());
}

// A manifest that lists its files has exactly those copied, a listed folder
// whole (tool folders inside it too), with the manifest and what runs.
TEST_F(PluginCLI, InstallCopiesTheListedFiles) {
  fs::path src = work.path() / "nodey";
  // bin/run is not listed but must be copied because a command names it; notes.txt next to it
  // stays out.
  writeFile(src / "tolmar.plugin.json",
            R"({"api_version":1,"id":"nodey","name":"Nodey","version":"1.0","files":["index.js","node_modules"],)"
            R"("commands":[{"id":"run","title":"Run","executable":"bin/run"}]})");
  writeScript(src / "bin" / "run", "exec node index.js\n");
  writeFile(src / "bin" / "notes.txt", "left out");
  writeFile(src / "index.js", "require('dep')\n");
  writeFile(src / "node_modules" / "dep" / "index.js", "");
  writeFile(src / "node_modules" / "dep" / "node_modules" / "inner" / "index.js", "");
  writeFile(src / "test" / "index.test.js", "left out");
  // With a file list, an unlisted link does not stop the install. The same link is refused further
  // down, once the list names it.
  fs::create_symlink("/usr/bin/node", src / "node-link");
  expectOutput(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
               "{\"installed\":\"nodey\",\"version\":\"1.0\"}\n");
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(registry() / "nodey")) {
    copied.push_back(fs::relative(e.path(), registry() / "nodey").string());
  }
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"bin", "bin/run", "index.js", "node_modules", "node_modules/dep",
                                              "node_modules/dep/index.js", "node_modules/dep/node_modules",
                                              "node_modules/dep/node_modules/inner",
                                              "node_modules/dep/node_modules/inner/index.js",
                                              "tolmar.plugin.json"}));

  // A listed path that is missing, or a link, is the manifest's mistake.
  std::string text = readFile(src / "tolmar.plugin.json");
  // replace changes the string it is called on, so each case edits a copy and text keeps the
  // original for the next one. "index.js" with its quotes is 10 characters.
  writeFile(src / "tolmar.plugin.json", std::string(text).replace(text.find("\"index.js\""), 10, "\"main.js\""));
  expectFailure(run({"--update-plugin", (src / "tolmar.plugin.json").string()}),
                "lstat " + src.string() + "/main.js: no such file or directory");
  writeFile(src / "tolmar.plugin.json", std::string(text).replace(text.find("\"index.js\""), 10, "\"node-link\""));
  expectFailure(run({"--update-plugin", (src / "tolmar.plugin.json").string()}),
                "plugin contains symbolic link: node-link");
  // The path is refused for its form: no such file exists either, yet the message is not the lstat
  // one of the main.js case.
  writeFile(src / "tolmar.plugin.json", std::string(text).replace(text.find("\"index.js\""), 10, "\"../x\""));
  expectFailure(run({"--update-plugin", (src / "tolmar.plugin.json").string()}),
                "invalid path in files \"../x\"");
}

// A plugin author's round in place: the registry records the folder, an
// edit there is what the next run runs, and removing it leaves the folder.
TEST_F(PluginCLI, DevelopsAPluginInItsOwnFolder) {
  fs::path src = makeSource("demo");
  const std::string manifest = (src / "tolmar.plugin.json").string();
  const std::string source = fs::canonical(src).string();
  expectOutput(run({"--develop-plugin", manifest}), "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");
  EXPECT_EQ(registryNames(), std::vector<std::string>{"demo"});
  // The registry entry holds just a marker file with the source folder's path; no plugin file is
  // copied.
  EXPECT_EQ(namesIn(registry() / "demo"), std::vector<std::string>{"tolmar.develop.json"});
  expectOutput(run({"--list-plugins"}),
               R"({"errors":[],"plugins":[{"api_version":1,"id":"demo","name":"Demo \u003c\u0026\u003e",)"
               R"("version":"1.0","description":"Сводка","commands":[{"id":"run","title":"Run",)"
               R"("executable":"bin/tool","args":["-v"]}],"source":")" + source + "\"}]}\n");

  const catalogStore window{bundle.sdk.string(), registry().string()};
  // Each call starts the command anew through the same store, so the second result shows that the
  // edited script is picked up without a reinstall or a new store.
  auto runs = [&] { return window.run("demo", "run", std::string(32, 'a'), "http://127.0.0.1:1/mcp"); };
  auto first = runs();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "ok");
  writeScript(src / "bin" / "tool", "#!/bin/sh\necho \"newer in $(pwd)\"\n");
  auto second = runs();
  ASSERT_TRUE(second) << second.error().message();
  // pwd proves that the command's working directory is the author's folder, not the registry
  // entry.
  EXPECT_EQ(*second, "newer in " + source);

  // Every other way in keeps its rules: it is installed, and it is not a copy
  // to replace.
  expectFailure(run({"--install-plugin", manifest}), "demo is already installed");
  expectFailure(run({"--develop-plugin", manifest}), "demo is already installed");
  expectFailure(run({"--update-plugin", manifest}),
                "plugin is installed for development: demo (changes in its source folder take effect on the "
                "next run; uninstall it to install a copy)");

  expectOutput(run({"--uninstall-plugin", "demo"}), "{\"uninstalled\":\"demo\"}\n");
  EXPECT_TRUE(registryNames().empty());
  // Neither the development install nor its removal may leave a file, such as a marker, in the
  // author's folder.
  EXPECT_EQ(namesIn(src), (std::vector<std::string>{"bin", "tolmar.plugin.json"}));
  EXPECT_EQ(readFile(src / "bin" / "tool"), "#!/bin/sh\necho \"newer in $(pwd)\"\n");
  EXPECT_EQ(readFile(src / "tolmar.plugin.json"), readFile(fs::path(manifest)));
}

// The recorded folder is read again on every run and listing: what would
// start a program from elsewhere is refused, with the reason, and the entry
// can still be removed.
TEST_F(PluginCLI, DevelopmentRunsOnlyFromTheRecordedFolder) {
  const fs::path project = work.path() / "proj";
  // The source sits one level below proj so that a parent folder can later be swapped for a link
  // while the plugin folder itself stays unchanged.
  const fs::path src = project / "demo";
  fs::create_directories(project);
  fs::rename(makeSource("demo"), src);
  const std::string source = fs::canonical(src).string();
  expectOutput(run({"--develop-plugin", (src / "tolmar.plugin.json").string()}),
               "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");
  const catalogStore window{bundle.sdk.string(), registry().string()};
  // Folds both outcomes into one string. The "ran: " prefix keeps a program's output from passing
  // for an error message.
  auto runError = [&] {
    auto r = window.run("demo", "run", std::string(32, 'a'), "http://127.0.0.1:1/mcp");
    return r ? "ran: " + *r : r.error().message();
  };
  auto listed = [&] { return run({"--list-plugins"}).out; };
  const fs::path outside = work.path() / "outside";
  writeScript(outside / "tool", "#!/bin/sh\necho outside\n");

  // A link out of the folder, for the program or the folder on its way.
  fs::rename(src / "bin", work.path() / "bin-kept");
  // outside/tool is a working script, so a run that followed the link would return "ran: outside"
  // and fail the comparison.
  fs::create_symlink(outside, src / "bin");
  EXPECT_EQ(runError(), "symbolic link in executable path: bin");
  fs::remove(src / "bin");
  fs::rename(work.path() / "bin-kept", src / "bin");
  fs::rename(src / "bin" / "tool", src / "bin" / "tool-kept");
  fs::create_symlink(outside / "tool", src / "bin" / "tool");
  EXPECT_EQ(runError(), "symbolic link in executable path: bin/tool");
  fs::remove(src / "bin" / "tool");
  fs::rename(src / "bin" / "tool-kept", src / "bin" / "tool");
  // With the real file back, the same store runs it again: a refusal is not remembered.
  EXPECT_EQ(runError(), "ran: ok");

  // A folder on its way swapped for a link to another one, then gone.
  fs::rename(project, work.path() / "moved");
  fs::create_symlink(work.path() / "moved", project);
  // The recorded path still leads to the same files, now by way of the link, and is refused for
  // that alone. The message names the recorded path, not the link's target.
  EXPECT_EQ(runError(), "development source is reached through a symbolic link: " + source);
  EXPECT_EQ(listed(), "{\"errors\":[\"demo: development source is reached through a symbolic link: " + source +
                          "\"],\"plugins\":[]}\n");
  // Deletes the link and leaves the moved folder alone, so the recorded path now leads nowhere.
  fs::remove(project);
  EXPECT_EQ(runError(), "development source is missing: " + source);
  EXPECT_EQ(listed(), "{\"errors\":[\"demo: development source is missing: " + source + "\"],\"plugins\":[]}\n");

  // Back, but with another id: the registry's name decides, as for a copy.
  fs::rename(work.path() / "moved", project);
  std::string text = readFile(src / "tolmar.plugin.json");
  writeFile(src / "tolmar.plugin.json", std::string(text).replace(text.find("\"demo\""), 6, "\"other\""));
  EXPECT_EQ(listed(), "{\"errors\":[\"demo: manifest id must match the installed folder\"],\"plugins\":[]}\n");
  EXPECT_EQ(runError(), "package id mismatch");

  // Removal goes by the registry name, so it works although the source manifest now carries
  // another id.
  expectOutput(run({"--uninstall-plugin", "demo"}), "{\"uninstalled\":\"demo\"}\n");
  EXPECT_TRUE(registryNames().empty());
  EXPECT_TRUE(fs::is_regular_file(src / "bin" / "tool"));
}

TEST_F(PluginCLI, DevelopmentSourceStaysApartFromTheCatalog) {
  // The SDK's own example, the registry's copy of a plugin, and a folder
  // that holds the registry are no author's working folder.
  expectFailure(run({"--develop-plugin", (bundle.sdk / "ExamplePlugin" / "tolmar.plugin.json").string()}),
                "development source must not hold or lie inside the plugin SDK");
  fs::path src = makeSource("demo");
  expectOutput(run({"--install-plugin", (src / "tolmar.plugin.json").string()}),
               "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");
  expectFailure(run({"--develop-plugin", (registry() / "demo" / "tolmar.plugin.json").string()}),
                "development source must not hold or lie inside the plugin registry");
  writeFile(home.path() / "tolmar.plugin.json", readFile(src / "tolmar.plugin.json"));
  writeScript(home.path() / "bin" / "tool", "echo ok\n");
  // HOME contains the registry, so this source would hold its own installation directory; that
  // case has its own message.
  expectFailure(run({"--develop-plugin", (home.path() / "tolmar.plugin.json").string()}),
                "source must not contain the plugin installation directory");

  // A package cannot bring a marker that would make its copy run from
  // elsewhere; a marker beside other files is no development install.
  fs::path forged = makeSource("forged");
  writeFile(forged / "tolmar.develop.json", "{\"source\":\"" + fs::canonical(work.path()).string() + "\"}");
  expectFailure(run({"--install-plugin", (forged / "tolmar.plugin.json").string()}),
                "plugin contains tolmar.develop.json");
  // demo is a full copy here, and adding a marker makes the entry ambiguous. It is reported as
  // invalid instead of being listed as either kind of install.
  writeFile(registry() / "demo" / "tolmar.develop.json", "{\"source\":\"" + fs::canonical(forged).string() + "\"}");
  EXPECT_EQ(run({"--list-plugins"}).out,
            "{\"errors\":[\"demo: invalid development install: the folder holds more than tolmar.develop.json\"],"
            "\"plugins\":[]}\n");
  EXPECT_EQ(registryNames(), std::vector<std::string>{"demo"});
}

// A command of a development install holds its registry entry as a copy's
// run holds its folder.
TEST_F(PluginCLI, RefusesToRemoveADevelopmentPluginWhoseCommandRuns) {
  fs::path src = makeSource("demo");
  const fs::path started = work.path() / "started";
  const fs::path go = work.path() / "go";
  writeScript(src / "bin" / "tool", "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" +
                                        go.string() + "' ]; do sleep 0.02; done\necho done\n");
  expectOutput(run({"--develop-plugin", (src / "tolmar.plugin.json").string()}),
               "{\"installed\":\"demo\",\"version\":\"1.0\"}\n");
  const catalogStore window{bundle.sdk.string(), registry().string()};
  Result<std::string> output = Error("not run");
  std::thread command([&] { output = window.run("demo", "run", std::string(32, 'a'), "http://127.0.0.1:1/mcp"); });
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  expectFailure(run({"--uninstall-plugin", "demo"}), "plugin command is running: demo");
  // The refusal must leave the marker folder in place, or the running plugin would drop out of the
  // catalog.
  EXPECT_EQ(registryNames(), std::vector<std::string>{"demo"});
  writeFile(go, "");
  command.join();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, "done");
  expectOutput(run({"--uninstall-plugin", "demo"}), "{\"uninstalled\":\"demo\"}\n");
  EXPECT_TRUE(fs::is_regular_file(src / "bin" / "tool"));
}

TEST_F(PluginCLI, DescribesTheBundledSdk) {
  auto r = run({"--plugin-sdk"});
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The same descriptor the catalog builds for these two folders, written
  // with the command line's settings: one compact line, <>& escaped.
  catalogStore store{bundle.sdk.string(), registry().string()};
  auto d = store.descriptor();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(r.out, json::write(*d, {.escapeHtml = true}) + "\n");
  EXPECT_NE(r.out.find(R"("scaffold":"tolmar-launcher --new-plugin \u003cdirectory\u003e")"),
            std::string::npos);
  // The first line break is also the last character, so the descriptor is a single line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

  // The bundle's README.md is needed for the descriptor; without it the command fails as a whole
  // and prints no partial JSON.
  fs::remove(bundle.sdk / "README.md");
  expectFailure(run({"--plugin-sdk"}),
                "open " + (bundle.sdk / "README.md").string() + ": no such file or directory");
}

TEST_F(PluginCLI, LeavesOtherWordsToTheOptionParser) {
  // Case matters: --MCP is no dispatch word, so the option parser refuses it
  // and nothing of the catalog runs.
  auto r = run({"--MCP"});
  ASSERT_TRUE(r.exited) << r.error;
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  // Both refusals exit with 2, so the missing catalog message is what tells them apart. The option
  // parser's own wording is left open.
  EXPECT_EQ(r.err.find("Invalid arguments. Use --help."), std::string::npos);
}

TEST_F(PluginCLI, McpEndsWithItsInput) {
  // Empty input ends at once, and the server must take that as a normal end: exit code 0 and not a
  // byte on either stream. Both spellings of the option behave alike.
  expectOutput(run({"--mcp"}, ""), "");
  expectOutput(run({"--mcp-stdio"}, ""), "");
}

}  // namespace
}  // namespace tolmar
