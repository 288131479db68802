#pragma once
// Tells a legacy stub file (the JSON record that stands for a remote file where on-demand files
// are unavailable) from real content: the bytes parse as the stub record, as an object with the
// keys id, name, remote_updated_at and version (others optional, unknown keys ignored, no key
// twice) or as the same ten values in a JSON array in key order.
#include <string_view>

namespace quorvy {

bool is_legacy_stub(std::string_view bytes);

}  // namespace quorvy
