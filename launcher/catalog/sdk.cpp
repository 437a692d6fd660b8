/*
 * Describes the plugin SDK as one JSON value and fills an empty folder with a starter plugin. The
 * description is built from three documents read out of the SDK folder, and the first one that
 * fails decides the error. Filling a folder runs in a fixed order: make and check the target, copy
 * the starter tree, copy the shared documents, rewrite the manifest's id, commit. A guard records
 * the copied paths along the way and removes them if any step before the commit returns early.
 */
#include "catalog/sdk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "catalog/catalog_store.h"
#include "catalog/confined_root.h"
#include "catalog/manifest.h"
#include "catalog/registry.h"
#include "common/json/raw.h"
#include "platform/paths.h"
#include "platform/write_all.h"

namespace tolmar {

namespace {

// Reads in chunks until read reports 0 at the end of the file. The bytes are returned unchecked,
// so NUL or invalid UTF-8 stays in, and an empty file gives an empty string, not an error.
Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  platform::uniqueFd file(fd);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Result<json::Value> readDocument(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return text.error();
  auto value = json::parse(*text);
  if (!value) return value.error();
  return json::generic(*value);
}

// True when the folder holds any entry at all, hidden ones included.
Result<bool> hasEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::fromErrno("open", path, errno);
  bool any = false;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared just before the call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved first because closedir may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return Error::fromErrno("readdir", path, err);
      return any;
    }
    std::string_view n(e->d_name);
    if (n != "." && n != "..") {
      any = true;
      ::closedir(d);
      return any;
    }
  }
}

// The paths made by one template call; removed again unless committed.
class rollbackGuard {
 public:
  rollbackGuard() = default;
  rollbackGuard(const rollbackGuard&) = delete;
  rollbackGuard& operator=(const rollbackGuard&) = delete;
  // Covers each early return of template_ once the guard exists, so no error path there has to
  // clean up by hand.
  ~rollbackGuard() {
    if (!committed_) rollBack(created_);
  }
  // The copying steps append here as they go. A folder must be listed before its contents, since
  // removal runs backwards.
  std::vector<std::string>* list() { return &created_; }
  void commit() { committed_ = true; }

 private:
  std::vector<std::string> created_;
  bool committed_ = false;
};

// Gives the starter's manifest in `folder` the id `id`, changing nothing
// else of its text, so the author's copy keeps its layout.
Result<void> rewriteManifestID(const std::string& folder, const std::string& id) {
  const std::string path = platform::joinPath(folder, manifestFileName);
  auto text = readWholeFile(path);
  if (!text) return text.error();
  auto manifest = json::parse(*text);
  if (!manifest) return manifest.error();
  // These are views into `text`, which must stay alive and unchanged until the new text is put
  // together.
  const std::vector<std::string_view> raws = json::rawMemberValues(*text);
  // A manifest that is not an object counts as having no members and ends in the "no id" error
  // below.
  const json::Members& members = manifest->isObject() ? manifest->members() : json::Members{};
  std::string rewritten;
  // Searched from the end, so with duplicate "id" members the last one is replaced.
  for (std::size_t i = members.size(); i-- > 0;) {
    if (members[i].name != "id" || i >= raws.size()) continue;
    // The pointer difference is the value's offset. In {"id":"starter"} the value starts at 6 and
    // is 9 long with its quotes, so the text before 6 and from 15 on is kept, with the new quoted
    // id between them.
    const std::size_t at = static_cast<std::size_t>(raws[i].data() - text->data());
    rewritten = text->substr(0, at);
    json::appendString(rewritten, id);
    rewritten += text->substr(at + raws[i].size());
    break;
  }
  // A successful rewrite holds at least the quoted id, so empty can only mean that no id was
  // found.
  if (rewritten.empty()) return Error("starter manifest has no id: " + path);
  int fd;
  do {
    // Truncates only now that the new text is complete in memory. Without O_CREAT the manifest
    // must already exist, and O_NOFOLLOW refuses a symbolic link in its place.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  platform::uniqueFd file(fd);
  return platform::writeAll(file.get(), rewritten, path);
}

// The Russian alphabet in Latin letters, а to я; ъ and ь are left out. A
// Russian folder name then gives an id of its own rather than "plugin".
constexpr std::string_view cyrillicInLatin[32] = {
    "a", "b", "v", "g", "d", "e", "zh", "z", "i", "i", "k", "l", "m", "n", "o", "p",
    "r", "s", "t", "u", "f", "kh", "ts", "ch", "sh", "shch", "", "y", "", "e", "yu", "ya",
};

// The Latin spelling of the Cyrillic letter whose two UTF-8 bytes begin
// `text`, or nothing when they are not one of the Russian alphabet's.
std::optional<std::string_view> russianLetter(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  const auto next = static_cast<unsigned char>(text[1]);
  if ((lead != 0xD0 && lead != 0xD1) || (next & 0xC0) != 0x80) return std::nullopt;
  // Joins the five low bits of the first byte and six of the second. For "ж", bytes D0 B6, that is
  // 0x400 | 0x36 = 0x436, and 0x436 - 0x430 = 6 picks "zh".
  const unsigned code = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
  // These two lie outside the two runs of 32 letters that the table covers.
  if (code == 0x401 || code == 0x451) return "e";  // Ё, ё
  if (code >= 0x410 && code <= 0x42F) return cyrillicInLatin[code - 0x410];
  if (code >= 0x430 && code <= 0x44F) return cyrillicInLatin[code - 0x430];
  return std::nullopt;
}

}  // namespace

std::string packageIDFromFolderName(std::string_view name) {
  std::string id;
  auto append = [&id](char c) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' ||
                      lower == '_' || lower == '-';
    const char next = kept ? lower : '-';
    // Two full stops in a row are refused, and a run of replaced bytes reads
    // better as one dash.
    if ((next == '.' || next == '-') && !id.empty() && id.back() == next) return;
    id.push_back(next);
  };
  for (std::size_t i = 0; i < name.size();) {
    // A letter that the table leaves out still matches, so both its bytes are skipped and no dash
    // appears.
    if (auto latin = russianLetter(name.substr(i))) {
      for (const char c : *latin) append(c);
      i += 2;
    } else {
      // Other characters go in byte by byte; the several dashes of a multi-byte one shrink to one
      // in `append`.
      append(name[i]);
      ++i;
    }
  }
  auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (!id.empty() && edge(id.front())) id.erase(id.begin());
  // Cut after the front is trimmed, so leading dashes don't use up the length, but before the back
  // is trimmed, since the cut can leave a dot or dash at the end.
  if (id.size() > 96) id.resize(96);
  while (!id.empty() && edge(id.back())) id.pop_back();
  return id.empty() ? "plugin" : id;
}

void rollBack(const std::vector<std::string>& created) {
  // Contents are listed after their folder, and remove takes a folder only when it is empty, hence
  // the reverse order.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    ::remove(it->c_str());
  }
}

Result<json::Value> catalogStore::descriptor() const {
  auto schema = readDocument(platform::joinPath(sdk, sdkSchemaFile));
  if (!schema) return schema.error();
  auto example = readDocument(platform::joinPath(platform::joinPath(sdk, sdkStarterFolder), manifestFileName));
  if (!example) return example.error();
  auto guide = readWholeFile(platform::joinPath(sdk, sdkGuideFile));
  if (!guide) return guide.error();

  json::Value cli = json::Value::map();
  cli.set("describe", "tolmar-launcher --plugin-sdk")
      .set("scaffold", "tolmar-launcher --new-plugin <directory>")
      .set("install", "tolmar-launcher --install-plugin <manifest>")
      .set("list", "tolmar-launcher --list-plugins");
  json::Value mcp = json::Value::map();
  mcp.set("resource", "tolmar://plugins/sdk")
      .set("describe_tool", "tolmar_plugin_sdk")
      .set("list_tool", "tolmar_list_plugins")
      .set("model_operations", "tools/list");
  json::Value environment = json::Value::map();
  environment.set("TOLMAR_COMMAND_ID", "invoked command ID")
      .set("TOLMAR_MCP_URL", "local JSON-RPC endpoint of the originating editor window")
      .set("TOLMAR_MCP_INSTANCE", "X-TOLMAR-Instance header value");
  json::Value execution = json::Value::map();
  execution.set("environment", std::move(environment))
      .set("success", "Exit 0. Write a UTF-8 message to stdout.")
      .set("error", "Exit nonzero. Write the reason to stderr.");

  // Apart from the three documents and the two folder paths, everything in the description is
  // fixed text.
  json::Value d = json::Value::map();
  d.set("name", "TOLMAR macOS plugin SDK")
      .set("api_version", 1)
      .set("platform", "macos")
      .set("template_language", "Rust")
      .set("manifest_filename", std::string(manifestFileName))
      .set("manifest_schema", std::move(schema).value())
      .set("example_manifest", std::move(example).value())
      .set("guide", std::move(guide).value())
      .set("installed_sdk_directory", sdk)
      .set("installation_directory", root)
      .set("cli", std::move(cli))
      .set("mcp", std::move(mcp))
      .set("execution", std::move(execution));
  return d;
}

Result<json::Value> catalogStore::template_(const std::string& folder) const {
  if (isBlank(folder)) return Error("choose an empty directory");
  // Runs before the guard exists, so folders made here stay even when the target is then refused.
  if (auto r = makeDirectories(folder, 0755); !r) return r.error();
  auto busy = hasEntries(folder);
  if (!busy) return busy.error();
  if (*busy) return Error("Rust template requires an empty directory");
  // Both paths are resolved before they are compared, so a link cannot hide that the target lies
  // inside the SDK.
  auto target = platform::resolvePath(folder);
  if (!target) return target.error();
  auto sdkDir = platform::resolvePath(sdk);
  if (!sdkDir) return sdkDir.error();
  if (platform::insideDir(*sdkDir, *target)) return Error("choose a directory outside the installed SDK");

  rollbackGuard rollback;
  if (auto r = copyPackageTree(platform::joinPath(*sdkDir, sdkStarterFolder), *target, rollback.list()); !r) {
    return r.error();
  }
  auto sdkRoot = confinedRoot::open(*sdkDir);
  if (!sdkRoot) return sdkRoot.error();
  // The target already holds the starter's files, so a starter with a file of one of these names
  // makes the copy fail rather than be overwritten.
  for (std::string_view name : {sdkGuideFile, sdkAgentsFile, sdkSchemaFile}) {
    std::string destination = platform::joinPath(*target, name);
    if (auto r = copyPackageFile(*sdkRoot, name, destination, 0644); !r) return r.error();
    rollback.list()->push_back(std::move(destination));
  }
  // The id comes from the resolved path: a link "alias" to a folder "real" gives "real".
  if (auto r = rewriteManifestID(*target, packageIDFromFolderName(platform::lastElement(*target))); !r) {
    return r.error();
  }
  // Must stay after the last step that can fail; from here on the files are kept.
  rollback.commit();

  json::Value result = json::Value::map();
  result.set("created", std::move(target).value());
  return result;
}

}  // namespace tolmar
