// Sign-in links from the browser: a link the parser accepts is written to pending_auth.json and
// must read back as the same result.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/pending_auth.h"
#include "app/pending_auth_store.h"
#include "fuzz_input.h"
#include "lib/deep_link.h"

namespace {

const std::filesystem::path& pending_file() {
    static const std::filesystem::path file = [] {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("quorvy-fuzz-deep-link-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "pending_auth.json";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvy;
    const auto callback = parse_sign_in_link(fuzz::text_of(data, size));
    if (!callback) return 0;
    if (!write_pending_auth(pending_file(), *callback)) return 0;
    PendingAuthStore store(pending_file());
    const auto taken = store.take();
    if (taken.callback != callback) fuzz::fail();
    return 0;
}
