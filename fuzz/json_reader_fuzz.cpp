// The JSON reader on any bytes, with the launcher's depth limit (10000) and
// the plugin's (127).
//
// Beyond "no crash, no leak, no undefined behaviour" it checks what callers
// rely on: a text read under the tighter limit reads the same under the
// looser one; what the writer makes reads back and writes the same again;
// the compact raw text and the raw member texts describe the same value; a
// failure is one line with an offset inside the text; reading "ids" lists
// straight into vectors gives the plain reader's outcome, error and binding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/json/raw.h"

namespace {

using namespace tolmar;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
  }
}

void checkFailure(const Result<json::Value>& r, const json::ParseError& detail, std::size_t size) {
  check(r.error().message().find('\n') == std::string::npos, "error message spans lines");
  check(detail.offset <= size, "error offset beyond the text");
}

void checkRoundTrip(const json::Value& v) {
  for (bool escapeHtml : {true, false}) {
    const std::string written = json::write(v, json::WriteOptions{.escapeHtml = escapeHtml});
    Result<json::Value> again = json::parse(written);
    check(again.ok(), "written text does not read back");
    check(json::write(*again, json::WriteOptions{.escapeHtml = escapeHtml}) == written,
          "writing is not stable");
  }
  const std::string generic = json::write(json::generic(v));
  check(json::parse(generic).ok(), "generic form does not read back");
}

void checkRaw(std::string_view text, const json::Value& v) {
  const std::string compact = json::compactRaw(text);
  Result<json::Value> fromCompact = json::parse(compact);
  check(fromCompact.ok(), "compact raw text does not read");
  check(*fromCompact == v, "compact raw text reads as another value");

  const std::vector<std::string_view> raws = json::rawMemberValues(text);
  if (!v.isObject()) {
    check(raws.empty(), "raw members of a non-object");
    return;
  }
  check(raws.size() == v.members().size(), "raw member count differs");
  for (std::size_t i = 0; i < raws.size(); ++i) {
    Result<json::Value> member = json::parse(raws[i]);
    check(member.ok(), "raw member text does not read");
    check(*member == v.members()[i].value, "raw member text reads as another value");
  }
}

void checkInt64Lists(std::string_view text, const Result<json::Value>& plain,
                     const json::ParseError& plainDetail) {
  json::Int64Lists lists("ids");
  json::ParseError detail;
  Result<json::Value> read = json::parse(text, lists, json::ParseOptions{.maxDepth = 10000}, &detail);
  check(read.ok() == plain.ok(), "reading ids lists changes success");
  if (!plain.ok()) {
    check(read.error().message() == plain.error().message() && detail.offset == plainDetail.offset,
          "reading ids lists changes the error");
    return;
  }
  if (!plain->isObject()) return;
  std::optional<std::vector<std::int64_t>> want, got;
  Result<void> a = json::bindInt64List(*plain, "ids", want);
  Result<void> b = json::bindInt64List(*read, lists, got);
  check(a.ok() == b.ok() && want == got, "ids lists bind differently");
  if (!a.ok()) check(a.error().message() == b.error().message(), "ids lists fail differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::ParseError looseDetail, tightDetail;
  Result<json::Value> loose = json::parse(text, json::ParseOptions{.maxDepth = 10000}, &looseDetail);
  Result<json::Value> tight = json::parse(text, json::ParseOptions{.maxDepth = 127}, &tightDetail);

  if (tight.ok()) {
    check(loose.ok(), "read under depth 127 but not under 10000");
    check(*tight == *loose, "the two depth limits read different values");
  } else {
    checkFailure(tight, tightDetail, size);
    if (loose.ok()) check(tightDetail.reason == json::ParseError::Reason::TooDeep, "tight limit failed for another reason");
  }
  checkInt64Lists(text, loose, looseDetail);
  if (!loose.ok()) {
    checkFailure(loose, looseDetail, size);
    return 0;
  }
  checkRoundTrip(*loose);
  checkRaw(text, *loose);
  return 0;
}
