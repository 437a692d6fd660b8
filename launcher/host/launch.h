// launch: one plugin command for the editor page's tab, behind the "run"
// action of the editor plugin API.
//
// The command runs under the host's state change (pluginHost::beginCommand
// and endCommand), so at most one runs at a time, and its process group
// belongs to the host's children while it runs. Blocks the calling thread for
// the whole command; takes the host's lock only for the state changes.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"
#include "host/plugin_host.h"

namespace tolmar {

// Runs command `commandID` of plugin `pluginID` for the tab of `s` with a
// fresh instance token and returns its output; the host is idle again on
// every way out. Fails with "Missing current editor tab or selection
// snapshot." for a snapshot without a page (or with one over 96 bytes) or
// without a valid ID list, before anything changes; with "Дождитесь
// завершения команды плагина." while another command runs; with
// commandCancelled when a cancel was accepted while it ran; else with the
// runner's error. `ticket`, the page's mark of this run, is reported with the
// command by pluginHost::commandState, as is the result once it has ended.
Result<std::string> launch(pluginHost& host, std::string_view pluginID, std::string_view commandID,
                           snapshot s, std::string_view ticket = {});

}  // namespace tolmar
