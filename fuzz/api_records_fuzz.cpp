// The strict readers of the service's answers: the first byte picks the record, the rest is the
// answer's body.
#include "fuzz_input.h"
#include "services/api_readers.h"
#include "services/api_types.h"

namespace {

using namespace quorvy;

// The result is dropped because a refused body is a normal outcome; what the fuzzer looks for is a
// crash or a sanitizer report while reading.
template <class T>
void read_as(std::string_view body) {
    (void)read_api_record<T>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is nothing to pick the record with, and size - 1 would wrap
    // round.
    if (size == 0) return 0;
    const std::string_view body = fuzz::text_of(data + 1, size - 1);
    // The divisor must match the number of branches: 0 to 10 have a case and 11 falls to default.
    // A byte of 25 gives 1, the bare ChangesResponse, while 24 gives 0, the same record inside its
    // envelope.
    switch (data[0] % 12) {
        case 0:
            read_as<ApiResponse<ChangesResponse>>(body);
            break;
        case 1:
            read_as<ChangesResponse>(body);
            break;
        case 2:
            read_as<RemoteFile>(body);
            break;
        case 3:
            read_as<RefreshResponse>(body);
            break;
        case 4:
            read_as<TokenData>(body);
            break;
        case 5:
            read_as<AuthUserInfo>(body);
            break;
        case 6:
            read_as<ApiErrorEnvelope>(body);
            break;
        case 7:
            read_as<ApiResponse<UrlData>>(body);
            break;
        case 8:
            read_as<ApiResponse<CreatedFolder>>(body);
            break;
        case 9:
            read_as<ApiResponse<ContactsPage>>(body);
            break;
        case 10:
            read_as<ApiResponse<AcquireLockData>>(body);
            break;
        default:
            read_as<ApiResponse<LockStatusData>>(body);
            break;
    }
    return 0;
}
