// The reader of the legacy stub files found in the drive (anyone can write one there): what it
// accepts, the writer must write back to the same record.
#include "fuzz_input.h"
#include "sync/drive/sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvy;
    const auto read = read_sidecar_metadata(fuzz::text_of(data, size));
    if (!read) return 0;
    const auto again = read_sidecar_metadata(write_sidecar_metadata(*read));
    if (!again || *again != *read) fuzz::fail();
    return 0;
}
