// The line a second start hands to the running instance over its local socket, and the sign-in
// links the instance then looks for in its arguments.
#include "fuzz_input.h"
#include "lib/deep_link.h"
#include "platform/desktop/single_instance_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvy;
    if (size > platform::kMaxHandOffBytes) return 0;
    const auto message = platform::parse_hand_off(fuzz::text_of(data, size));
    if (!message) return 0;
    (void)sign_in_links_in_arguments(message->args, LinkArguments::second_start);
    return 0;
}
