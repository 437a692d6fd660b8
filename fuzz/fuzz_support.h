// What the fuzz targets share: a throw-away folder that lives as long as the
// fuzzing process (tests/support), file helpers, and a fixed environment.
//
// Targets call these from LLVMFuzzerInitialize or from the first input, on
// libFuzzer's single thread. Failures to set up abort at once: a target that
// runs without its fixture would only fuzz its error paths.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/scratch_folder.h"

namespace tolmar::fuzz {

namespace fs = std::filesystem;

// The shared throw-away folder (removed when the process ends normally; a
// crash leaves it for inspection) and file writer.
using testkit::scratchFolder;
using testkit::writeFile;

// No system tool may be found while fuzzing: a chooser found on PATH would
// open a window for every input that asks for one.
inline void hideSystemTools() { ::setenv("PATH", "/nonexistent", 1); }

// A minimal valid plugin folder: manifest, and bin/tool as its command.
inline void writePlugin(const fs::path& folder, std::string_view id) {
  writeFile(folder / "tolmar.plugin.json",
            std::string(R"({"api_version":1,"id":")") + std::string(id) +
                R"(","name":"Fuzz","version":"1.0","description":"<&>","commands":[)"
                R"({"id":"go","title":"Go","executable":"bin/tool","args":["-v"]}]})");
  writeFile(folder / "bin" / "tool", "#!/bin/sh\necho ok\n", 0755);
}

}  // namespace tolmar::fuzz
