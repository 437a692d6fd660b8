/*
 * Turns a plugin folder's manifest into a checked record, and a record back into JSON. readPackage
 * runs the whole path: it opens the folder as a confined root, gets the bytes from
 * readManifestBytes, passes them to decodeManifest, then applies the rules for ids, texts,
 * commands and listed paths, stopping at the first failure. Decoding checks JSON types only, so a
 * record straight from decodeManifest may still hold empty or invalid fields. The text helpers
 * walk UTF-8 through decodeRune, whose length result moves them on to the next sequence.
 */
#include "catalog/manifest.h"

// GCC 12 with sanitizers reports a false "may be used uninitialized" deep in
// <regex>'s std::function members; it is not about this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <unordered_set>

#include "catalog/printable.h"

namespace tolmar {

namespace {

// One UTF-8 sequence at `s[i]`: its code point and length, or false for a
// byte that does not begin a valid, shortest-form sequence.
bool decodeRune(std::string_view s, std::size_t i, char32_t& rune, std::size_t& length) {
  // Plain char may be signed: without the cast, bytes from 0x80 up would be negative and pass the
  // ASCII test below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    rune = b0;
    length = 1;
    return true;
  }
  std::size_t n;
  char32_t min;
  // The lead byte gives the length and the first payload bits; min is the smallest code point that
  // needs that length. For C3 A9, n is 2 and rune starts as 3; the loop makes it (3 << 6) | 0x29 =
  // 0xE9, which is above min 0x80.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut short by the end of the text is refused before its missing bytes would be read.
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 AF would decode to 0x2F, a second spelling of '/'), values past the
  // Unicode range and surrogates. By now rune is already overwritten but length is not, so callers
  // must use neither after a false.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
  length = n;
  return true;
}

bool validUTF8(std::string_view s) {
  char32_t r;
  std::size_t n;
  for (std::size_t i = 0; i < s.size(); i += n) {
    if (!decodeRune(s, i, r, n)) return false;
  }
  return true;
}

bool isWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Writes exactly `digits` digits, highest first: 0xE9 with 4 digits gives 00e9. Higher bits that
// do not fit are dropped.
void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(hex[(value >> shift) & 0xF]);
  }
}

// The form part of the executable path rule.
bool executableFormOK(std::string_view e) {
  if (e.empty() || e == "." || !validUTF8(e)) return false;
  if (e.front() == '/' || e.back() == '/') return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (e.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = e.find('/', start);
    // Testing element by element catches "a//b" (empty element) and "bin/../x", while a name such
    // as "a..b" passes.
    std::string_view element = e.substr(start, slash == std::string_view::npos ? e.npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> readManifestBytes(const confinedRoot& root) {
  auto st = root.lstat(manifestFileName);
  if (!st) return st.error();
  // Exactly 262144 bytes still pass. This early look turns away links and oversized files before
  // anything is opened.
  if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(maxManifestBytes)) {
    return Error("invalid plugin manifest");
  }
  auto fd = root.openFile(manifestFileName);
  if (!fd) return fd.error();
  // The name may have been swapped for something else since the look above;
  // only a regular file is read (a named pipe would otherwise block).
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) {
    return Error::fromErrno("fstat", root.pathOf(manifestFileName), errno);
  }
  if (!S_ISREG(opened.st_mode)) return Error("invalid plugin manifest");

  auto bytes = readUpTo(fd->get(), static_cast<std::size_t>(opened.st_size), maxManifestBytes,
                        root.pathOf(manifestFileName));
  if (!bytes) return bytes.error();
  // Reached only when the file grew after the size test: readUpTo then hands back 262145 bytes,
  // one too many.
  if (bytes->size() > maxManifestBytes) return Error("plugin manifest exceeds 256 KiB");
  return bytes;
}

Result<void> decodeCommand(const json::Value& item, packageCommand& command) {
  // A null entry keeps its default, empty command; readPackage later refuses it for its empty id.
  if (item.isNull()) return success();
  if (auto r = json::expectObject(item, "commands"); !r) return r;
  if (auto r = json::bindString(item, "id", command.ID); !r) return r;
  if (auto r = json::bindString(item, "title", command.Title); !r) return r;
  if (auto r = json::bindString(item, "executable", command.Executable); !r) return r;
  return json::bindStringList(item, "args", command.Args);
}

// In the wording of the JSON module's binding helpers.
Error commandsTypeError(const json::Value& v) {
  std::string m = "json: cannot read ";
  switch (v.kind()) {
    case json::Kind::Bool: m += "boolean"; break;
    case json::Kind::Number: m += "number " + v.numberText(); break;
    case json::Kind::String: m += "string"; break;
    case json::Kind::Object: m += "object"; break;
    default: m += "value"; break;
  }
  m += " into \"commands\" of type array of objects";
  return Error(std::move(m));
}

}  // namespace

Result<std::string> readUpTo(int fd, std::size_t expected, std::size_t limit, std::string_view path) {
  // Sized by what the file held when looked at, one byte more to see growth;
  // a file that grew gets room up to one byte past the limit.
  std::string bytes(std::min(expected, limit) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    // With expected 10 the buffer has 11 bytes: an unchanged file leaves one free, and the next
    // read returns 0 without a resize. A full buffer means growth, or that limit + 1 bytes are in.
    // As `have` is at most `limit` at the resize, the buffer really grows and read is never asked
    // for zero bytes, which would look like the end.
    if (have == bytes.size()) {
      if (have > limit) break;
      bytes.resize(limit + 1);
    }
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      // A signal came before any byte was transferred, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

bool validPackageID(std::string_view id) {
  // Two end characters plus up to 94 between them make 96; the optional group admits a single
  // character. The pattern itself allows dots in a row, so ".." needs its own test below.
  static const std::regex pattern("^[a-z0-9]([a-z0-9._-]{0,94}[a-z0-9])?$",
                                  std::regex::ECMAScript | std::regex::optimize);
  // The length test first keeps the matcher away from long texts.
  if (id.empty() || id.size() > 96 || id.find("..") != std::string_view::npos) return false;
  return std::regex_match(id.begin(), id.end(), pattern);
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char32_t r;
  std::size_t n;
  for (std::size_t i = 0; i < text.size(); i += n) {
    if (!decodeRune(text, i, r, n)) {
      // decodeRune sets no length on failure. Stepping one byte lets the next byte start afresh:
      // C3 followed by '(' comes out as \xc3 and then '('.
      n = 1;
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(text.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            appendHex(out, r, 4);
          } else {
            out.append("\\U");
            appendHex(out, r, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

// Stops at the first character that is not white space, so nothing is trimmed or copied. An
// invalid byte counts as content: a text holding one is not blank.
bool isBlank(std::string_view text) {
  char32_t r;
  std::size_t n;
  for (std::size_t i = 0; i < text.size(); i += n) {
    if (!decodeRune(text, i, r, n) || !isWhiteSpace(r)) return false;
  }
  return true;
}

Result<packageManifest> decodeManifest(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto parsed = json::parse(bytes);
  if (!parsed) return parsed.error();
  packageManifest m;
  const json::Value& v = *parsed;
  // A document that is just null decodes to the default record; its APIVersion of 0 makes
  // readPackage refuse it.
  if (v.isNull()) return m;
  if (auto r = json::expectObject(v, "plugin manifest"); !r) return r.error();
  if (auto r = json::bindInt64(v, "api_version", m.APIVersion); !r) return r.error();
  if (auto r = json::bindString(v, "id", m.ID); !r) return r.error();
  if (auto r = json::bindString(v, "name", m.Name); !r) return r.error();
  if (auto r = json::bindString(v, "version", m.Version); !r) return r.error();
  if (auto r = json::bindString(v, "description", m.Description); !r) return r.error();
  const json::Value* commands = v.find("commands");
  if (commands != nullptr && !commands->isNull()) {
    if (!commands->isArray()) {
      return commandsTypeError(*commands);
    }
    // Null entries get a slot too, so they count towards the command limit, which is applied only
    // later in readPackage.
    m.Commands.resize(commands->items().size());
    for (std::size_t i = 0; i < m.Commands.size(); ++i) {
      if (auto r = decodeCommand(commands->items()[i], m.Commands[i]); !r) return r.error();
    }
  }
  if (auto r = json::bindStringList(v, "files", m.Files); !r) return r.error();
  return m;
}

Result<std::string> commandPath(const confinedRoot& root, std::string_view executable) {
  // Must come first: it rules out leading and doubled slashes, so no prefix in the walk below is
  // empty.
  if (!executableFormOK(executable)) {
    return Error("invalid executable path " + quoteText(executable));
  }
  // Every prefix, the last element included, must be there and not be a
  // link; the confined lookup already refuses links on the way. The look at
  // the last prefix is the look at the whole path.
  struct stat last {};
  // For "bin/tool" the first search stops at 3 and looks at "bin"; the next starts at 4, finds no
  // slash and looks at the whole path.
  std::size_t end = 0;
  for (;;) {
    end = executable.find('/', end);
    std::string_view prefix = executable.substr(0, end);
    auto st = root.lstat(prefix);
    if (!st) return st.error();
    if (S_ISLNK(st->st_mode)) {
      return Error("symbolic link in executable path: " + std::string(prefix));
    }
    if (end == std::string_view::npos) {
      last = *st;
      break;
    }
    ++end;
  }
  // One execute bit of owner, group or others is enough; whether this process may run the program
  // is not tested.
  if (!S_ISREG(last.st_mode) || (last.st_mode & 0111) == 0) {
    return Error("missing executable permission or invalid program: " + std::string(executable));
  }
  return root.pathOf(executable);
}

Result<packageManifest> readPackage(const std::string& dir, std::optional<confinedRoot>* opened) {
  struct stat st {};
  // lstat rather than stat, so that a link to a directory is seen as a link and refused.
  if (::lstat(dir.c_str(), &st) != 0) return Error::fromErrno("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error("expected a package directory: " + dir);

  auto root = confinedRoot::open(dir);
  if (!root) return root.error();
  auto bytes = readManifestBytes(*root);
  if (!bytes) return bytes.error();
  auto decoded = decodeManifest(*bytes);
  if (!decoded) return decoded.error();
  packageManifest& m = *decoded;

  if (m.APIVersion != 1 || !validPackageID(m.ID) || isBlank(m.Name) || isBlank(m.Version)) {
    return Error("invalid plugin API version, id, name or version");
  }
  if (m.Commands.empty() || m.Commands.size() > maxPackageCommands) {
    return Error("expected 1 to 128 plugin commands");
  }
  // Holds views into the ids in m.Commands, so that list must not change while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (const packageCommand& c : m.Commands) {
    // The order matters: an id enters the set only after its form is accepted, and a failed insert
    // means an earlier command already has it.
    if (!validPackageID(c.ID) || !seen.insert(c.ID).second || isBlank(c.Title)) {
      return Error("duplicate or invalid plugin command " + quoteText(c.ID));
    }
    for (const std::string& arg : c.Args) {
      // Program arguments end at a NUL, so the rest of such an argument would be lost when passed
      // on.
      if (arg.find('\0') != std::string::npos) return Error("invalid command argument");
    }
    // Only the verdict counts here; the joined path is dropped.
    if (auto path = commandPath(*root, c.Executable); !path) return path.error();
  }
  // Whether the listed files exist is the installer's question: it copies them.
  for (const std::string& f : m.Files) {
    if (!executableFormOK(f)) return Error("invalid path in files " + quoteText(f));
  }
  // Done after the last check, so a failure leaves the caller's `opened` as it was. `root` is
  // moved from and must not be used after this.
  if (opened != nullptr) opened->emplace(std::move(*root));
  return std::move(decoded).value();
}

json::Value manifestRecord(const packageManifest& m) {
  json::Value commands = json::Value::array();
  for (const packageCommand& c : m.Commands) {
    json::Value record = json::Value::record();
    record.set("id", c.ID).set("title", c.Title).set("executable", c.Executable);
    if (!c.Args.empty()) {
      json::Value args = json::Value::array();
      for (const std::string& a : c.Args) args.push(a);
      record.set("args", std::move(args));
    }
    commands.push(std::move(record));
  }
  json::Value out = json::Value::record();
  out.set("api_version", m.APIVersion).set("id", m.ID).set("name", m.Name).set("version", m.Version);
  if (!m.Description.empty()) out.set("description", m.Description);
  // Added after the optional description to keep the members in declared order.
  out.set("commands", std::move(commands));
  return out;
}

}  // namespace tolmar
