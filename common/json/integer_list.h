// The fast way through a long list of integers, for the reader's "ids"
// lists (json.h, Int64Lists): a plain loop over the text's digits instead of
// the tokenizer's general machinery, eight digits at a time.
//
// It only ever takes the common shape and leaves everything else to the
// tokenizer: a list whose every item is an integer literal in the signed
// 64-bit range (and not -0), separated by commas, with JSON white space
// anywhere between the tokens. Whatever it declines, the tokenizer reads
// from the list's start as if this had never looked. Internal to the JSON
// module; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolmar::json::detail {

// The first byte after each `"<name>" : [` of `text` at or after `from`
// (the name compared without regard to ASCII letter case, JSON white space
// allowed around the colon), or npos. A match is only a candidate: whether
// it is a key of the top-level object, outside any string, is for the
// tokenizer to say.
std::size_t findListAfterName(std::string_view text, std::string_view name, std::size_t from);

// Reads the list whose items begin at `at`, the first byte after its "[":
// appends its integers to `out` and returns the position of its "]". Returns
// npos, with `out` as it was, when the list has any other shape or the text
// ends first.
std::size_t readIntegerList(std::string_view text, std::size_t at, std::vector<std::int64_t>& out);

}  // namespace tolmar::json::detail
