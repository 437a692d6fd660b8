/*
 * Picks a content type in two independent ways: a table lookup on the extension, and a guess from
 * the leading bytes. The guess tries its rules in a fixed order and the first match wins: markup
 * after leading white space, then signatures and byte order marks at the very first byte, then a
 * scan for binary bytes. No state is kept, and the views that the lookup returns point at
 * literals, so they stay valid for the whole run.
 */
#include "server/content_type.h"

#include <array>
#include <utility>

namespace tolmar::server {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::pair<std::string_view, std::string_view> extensionTable[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// Markup that starts an HTML document, matched without regard to case and
// followed by a space or ">".
constexpr std::string_view htmlSignatures[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

bool isWhite(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// The signature must be in capitals. The byte after it has to end the tag, so "<body>" fails "<B"
// on its "o" and matches "<BODY" later.
bool matchesHTML(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char d = data[i];
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48); other signature characters, such as "<"
    // or "1", are compared as they are.
    if (sig[i] >= 'A' && sig[i] <= 'Z') d = static_cast<char>(d & 0xDF);
    if (d != sig[i]) return false;
  }
  char term = data[sig.size()];
  return term == ' ' || term == '>';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::optional<std::string_view> typeByExtension(std::string_view extension) {
  for (const auto& [ext, type] : extensionTable) {
    if (ext.size() != extension.size()) continue;
    std::size_t i = 0;
    while (i < ext.size() && lower(extension[i]) == ext[i]) ++i;
    if (i == ext.size()) return type;
  }
  return std::nullopt;
}

std::string sniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  std::string_view rest = head;
  while (!rest.empty() && isWhite(rest.front())) rest.remove_prefix(1);
  for (auto sig : htmlSignatures) {
    if (matchesHTML(rest, sig)) return "text/html; charset=utf-8";
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 8) == "\x89PNG\x0D\x0A\x1A\x0A") return "image/png";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  if (head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  // The length is given because the literal starts with a zero byte, where a plain conversion
  // would stop and give an empty view.
  if (head.substr(0, 4) == std::string_view("\0asm", 4)) return "application/wasm";
  if (head.substr(0, 3) == "\xEF\xBB\xBF") return "text/plain; charset=utf-8";
  // UTF-16 text holds zero bytes for ASCII letters, so its marks must be tested before the binary
  // scan.
  if (head.substr(0, 2) == "\xFE\xFF") return "text/plain; charset=utf-16be";
  if (head.substr(0, 2) == "\xFF\xFE") return "text/plain; charset=utf-16le";
  for (char c : head) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tolmar::server
