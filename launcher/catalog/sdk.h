// The SDK descriptor and the plugin template: `descriptor` and `template_` of
// catalogStore (sdk.cpp).
//
// Both read the SDK folder anew on every call and keep nothing. `template_`
// creates every folder and file exclusively and keeps a rollback list of what
// it created, so of two calls on the same folder at most one succeeds and a
// failure removes only its own work (plain, non-recursive removes, last
// first). Neither takes a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmar {

// Names inside the SDK folder.
inline constexpr std::string_view sdkGuideFile = "README.md";
inline constexpr std::string_view sdkAgentsFile = "AGENTS.md";
inline constexpr std::string_view sdkSchemaFile = "plugin.schema.json";
inline constexpr std::string_view sdkStarterFolder = "rust";

// The plugin id a starter made in a folder of this name gets: the name in
// lower case, the letters of the Russian alphabet in Latin ones ("ж" as
// "zh", "ё" as "e", "ъ" and "ь" left out), every other byte outside
// [a-z0-9._-] written as "-", runs of "-" or "." written once, without
// leading or trailing ".", "_" or "-", at most 96 characters; "plugin" when
// nothing is left. Always a valid plugin id.
std::string packageIDFromFolderName(std::string_view name);

// Removes each path of `created`, last first, with a plain remove whose
// failure is ignored (a folder that is not empty stays).
void rollBack(const std::vector<std::string>& created);

}  // namespace tolmar
