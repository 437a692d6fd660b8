// packageStore: the catalog folders computed from where the launcher lies.
#pragma once

#include <string>
#include <string_view>

#include "catalog/catalog_store.h"
#include "common/base/result.h"

namespace tolmar {

// `sdk` is <executable folder>/../Resources/PluginSDK, cleaned; `root` is
// <user configuration directory>/TOLMAR/Plugins and `logs` is
// <user configuration directory>/TOLMAR/Logs. Nothing is looked at or
// created. Errors of the executable location come before those of the
// configuration directory.
Result<catalogStore> packageStore();

// The same rule on given inputs, for tests and for both platforms.
Result<catalogStore> packageStoreFrom(const Result<std::string>& executable,
                                      const Result<std::string>& configDirectory);

}  // namespace tolmar
