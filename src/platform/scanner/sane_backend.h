#pragma once
// Scanners through SANE. The SANE library reads its configuration from SANE_CONFIG_DIR when
// that is set (the tests point it at a folder whose dll.conf lists only the `test` backend).
#include <memory>
#include <optional>
#include <string>

#include "platform/scanner/scanner_device.h"

namespace quorvy::platform {

struct SaneOptions {
    // The value for the device's `source` option; none keeps the device's default source (the
    // tests choose the test device's document feeder with it).
    std::optional<std::string> source;
};

std::unique_ptr<ScannerBackend> make_sane_backend(SaneOptions options = {});

}  // namespace quorvy::platform
